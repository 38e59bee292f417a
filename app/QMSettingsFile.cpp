#include "QMSettingsFile.h"

#include "platform/QMPlatform.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>

namespace
{
// The options the values keep: they never read, write or schedule a write of their own.
juce::PropertiesFile::Options withoutOwnSaving (juce::PropertiesFile::Options options)
{
    options.doNotSave = true;
    options.millisecondsBeforeSaving = -1;
    options.processLock = nullptr;
    return options;
}

// True if the element or one below it has text beside element children. Only called on documents that
// passed nestsDeeperThan, so the recursion is bounded.
bool hasMixedContent (const juce::XmlElement& element)
{
    bool text = false, elements = false;
    for (auto* child = element.getFirstChildElement(); child != nullptr; child = child->getNextElement())
    {
        if (child->isTextElement())
        {
            text = true;
            continue;
        }
        elements = true;
        if (hasMixedContent (*child))
            return true;
    }
    return text && elements;
}

bool startsWith (const char* p, const char* end, const char* prefix) noexcept
{
    const auto n = std::strlen (prefix);
    return (size_t) (end - p) >= n && std::memcmp (p, prefix, n) == 0;
}

// The position just after the first terminator at or after p, or end.
const char* skipPast (const char* p, const char* end, const char* terminator) noexcept
{
    const auto n = std::strlen (terminator);
    for (; (size_t) (end - p) >= n; ++p)
        if (std::memcmp (p, terminator, n) == 0)
            return p + n;
    return end;
}
} // namespace

//==============================================================================
QMSettingsFile::Values::Values (QMSettingsFile& f, const Options& options)
    : juce::PropertiesFile (juce::File(), withoutOwnSaving (options)),
      owner (f)
{
}

void QMSettingsFile::Values::propertyChanged()
{
    // Sends the change message and marks the values unsaved; the options start no timer.
    juce::PropertiesFile::propertyChanged();
    owner.valueChanged();
}

QMSettingsFile::QMSettingsFile (const Options& options)
    : QMSettingsFile (options.getDefaultFile(), options)
{
}

QMSettingsFile::QMSettingsFile (const juce::File& f, const Options& options)
    : file (f),
      ownOptions (options),
      values (*this, options)
{
    jassert (options.storageFormat == juce::PropertiesFile::storeAsXML);
    load();
}

QMSettingsFile::~QMSettingsFile()
{
    saveIfNeeded();
    saveTimer.stopTimer();
}

//==============================================================================
void QMSettingsFile::load()
{
    if (file == juce::File())
        return;

    std::unique_ptr<juce::InterProcessLock::ScopedLockType> processLock;
    if (ownOptions.processLock != nullptr)
    {
        processLock = std::make_unique<juce::InterProcessLock::ScopedLockType> (*ownOptions.processLock);
        if (! processLock->isLocked())
            return; // as JUCE: nothing read
    }

    const auto content = qm::platform::readWholeFile (file.getFullPathName().toStdString());
    using Outcome = qm::platform::FileContent::Outcome;

    if (content.outcome == Outcome::missing || (content.outcome == Outcome::read && content.data.empty()))
        return;

    if (content.outcome != Outcome::read)
    {
        // What is there may be the user's whole set-up: it stays as it is, and nothing is written over it.
        problem = Problem::unreadable;
        problemReason = juce::String::fromUTF8 (content.reason.c_str());
        juce::Logger::writeToLog ("[Quillmar] Settings file " + file.getFullPathName() + " cannot be read (" + problemReason
                                  + "): running with the default settings; the file is left as it is and not saved over until the next start");
        return;
    }

    const auto* bytes = content.data.data();
    auto numBytes = content.data.size();

    // JUCE's XML reader steps past the end of text that is not UTF-8 (a stray lead byte swallows the
    // terminator), and recurses once per level of nesting: such text is never given to it.
    bool readable = isWellFormedText (bytes, numBytes) && ! nestsDeeperThan (bytes, numBytes, maxNesting)
                    && ! hasStrayProcessingInstruction (bytes, numBytes);

    std::unique_ptr<juce::XmlElement> document;
    if (readable)
    {
        if (numBytes >= 3 && juce::CharPointer_UTF8::isByteOrderMark (bytes))
            bytes += 3, numBytes -= 3;
        document = juce::parseXMLIfTagMatches (juce::String::fromUTF8 (bytes, (int) numBytes), "PROPERTIES");
        readable = document != nullptr;
    }

    // As juce::PropertiesFile reads XML: a VALUE's first child element kept as single-line text, otherwise
    // its "val" attribute. Each value is parsed again when it is asked for as XML, and JUCE's reader would
    // write back a value with text beside nested elements with a null line break (a crash).
    juce::StringPairArray read (ownOptions.ignoreCaseOfKeyNames);
    if (readable)
    {
        for (auto* value : document->getChildWithTagNameIterator ("VALUE"))
        {
            const auto name = value->getStringAttribute ("name");
            if (name.isEmpty())
                continue;

            if (auto* stored = value->getFirstChildElement(); stored != nullptr)
            {
                readable = stored->isTextElement() || ! hasMixedContent (*stored);
                if (readable)
                    read.set (name, stored->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
            }
            else
            {
                const auto text = value->getStringAttribute ("val");
                readable = ! nestsDeeperThan (text.toRawUTF8(), text.getNumBytesAsUTF8(), maxNesting)
                           && ! hasStrayProcessingInstruction (text.toRawUTF8(), text.getNumBytesAsUTF8());
                read.set (name, text);
            }

            if (! readable)
                break;
        }
    }

    if (readable)
    {
        const juce::ScopedLock sl (getLock());
        values.getAllProperties() = read;
        values.setNeedsToBeSaved (false);
        return;
    }

    if (setAside())
    {
        problem = Problem::setAside;
        juce::Logger::writeToLog ("[Quillmar] Settings file could not be read and was moved aside: " + setAsideFile.getFullPathName());
        return;
    }

    problem = Problem::unreadable;
    juce::Logger::writeToLog ("[Quillmar] Settings file " + file.getFullPathName() + " could not be read nor moved aside (" + problemReason
                              + "): running with the default settings; the file is left as it is and not saved over until the next start");
}

bool QMSettingsFile::setAside()
{
    // "<name>.unreadable", then "<name>.unreadable-2" and so on: an earlier copy is never replaced.
    const auto from = file.getFullPathName().toStdString();
    for (int number = 1; number <= 1000; ++number)
    {
        const auto name = file.getFileName() + ".unreadable" + (number > 1 ? "-" + juce::String (number) : juce::String());
        const auto to = file.getSiblingFile (name);
        std::string reason;
        switch (qm::platform::renameWithoutReplacing (from, to.getFullPathName().toStdString(), &reason))
        {
            case qm::platform::RenameResult::renamed:
                setAsideFile = to;
                return true;
            case qm::platform::RenameResult::nameTaken:
                continue;
            case qm::platform::RenameResult::failed:
                problemReason = juce::String::fromUTF8 (reason.c_str());
                return false;
        }
    }
    problemReason = "every name for a copy is taken";
    return false;
}

juce::String QMSettingsFile::describeProblem() const
{
    switch (problem)
    {
        case Problem::none:
            break;
        case Problem::setAside:
            return juce::translate ("The settings could not be read. Quillmar started with its default settings and kept the old file as:")
                   + "\n" + setAsideFile.getFullPathName();
        case Problem::unreadable:
            return juce::translate ("The settings file cannot be read. Quillmar runs with its default settings and will not save over the file until it is started again:")
                   + "\n" + file.getFullPathName() + "\n(" + problemReason + ")";
    }
    return {};
}

//==============================================================================
juce::MemoryBlock QMSettingsFile::createFileContent()
{
    // As juce::PropertiesFile writes XML: one VALUE per key, a value that parses as XML kept as a child
    // element, any other in the "val" attribute; then the document with JUCE's default text format.
    // (PropertySet::createXml would escape the XML values into attributes instead.)
    const juce::ScopedLock sl (getLock());

    juce::XmlElement doc ("PROPERTIES");
    const auto& keys = getAllProperties().getAllKeys();
    const auto& allValues = getAllProperties().getAllValues();

    for (int i = 0; i < keys.size(); ++i)
    {
        auto* e = doc.createNewChildElement ("VALUE");
        e->setAttribute ("name", keys[i]);

        if (auto childElement = juce::parseXML (allValues[i]))
            e->addChildElement (childElement.release());
        else
            e->setAttribute ("val", allValues[i]);
    }

    juce::MemoryOutputStream out;
    doc.writeTo (out, {});
    return out.getMemoryBlock();
}

bool QMSettingsFile::save()
{
    const juce::ScopedLock sl (getLock());
    saveTimer.stopTimer();

    if (ownOptions.doNotSave || problem == Problem::unreadable || file == juce::File() || file.isDirectory())
        return false;

    const auto logFailure = [this] (const juce::String& reason)
    {
        if (! lastSaveFailed)
            juce::Logger::writeToLog ("[Quillmar] Could not save the settings to " + file.getFullPathName() + ": " + reason);
        lastSaveFailed = true;
        return false;
    };

    if (! file.getParentDirectory().createDirectory())
        return logFailure ("cannot create the folder " + file.getParentDirectory().getFullPathName());

    std::unique_ptr<juce::InterProcessLock::ScopedLockType> processLock;
    if (ownOptions.processLock != nullptr)
    {
        processLock = std::make_unique<juce::InterProcessLock::ScopedLockType> (*ownOptions.processLock);
        if (! processLock->isLocked())
            return false;
    }

    const auto content = createFileContent();
    std::string reason;
    if (! qm::platform::replaceFileContent (file.getFullPathName().toStdString(), content.getData(), content.getSize(), &reason))
        return logFailure (juce::String::fromUTF8 (reason.c_str()));

    if (lastSaveFailed)
        juce::Logger::writeToLog ("[Quillmar] Saved the settings to " + file.getFullPathName() + " again");
    lastSaveFailed = false;
    values.setNeedsToBeSaved (false);
    return true;
}

bool QMSettingsFile::saveIfNeeded()
{
    const juce::ScopedLock sl (getLock());
    return ! needsToBeSaved() || save();
}

void QMSettingsFile::valueChanged()
{
    if (ownOptions.millisecondsBeforeSaving > 0)
        saveTimer.startTimer (ownOptions.millisecondsBeforeSaving);
    else if (ownOptions.millisecondsBeforeSaving == 0)
        saveIfNeeded();
}

//==============================================================================
bool QMSettingsFile::isWellFormedText (const void* data, size_t numBytes)
{
    auto* bytes = static_cast<const char*> (data);
    if (numBytes >= 3 && juce::CharPointer_UTF8::isByteOrderMark (bytes))
    {
        bytes += 3;
        numBytes -= 3;
    }
    if (numBytes > (size_t) std::numeric_limits<int>::max() || std::memchr (bytes, 0, numBytes) != nullptr)
        return false;
    return juce::CharPointer_UTF8::isValidString (bytes, (int) numBytes);
}

bool QMSettingsFile::nestsDeeperThan (const char* text, size_t numBytes, int maxDepth) noexcept
{
    // Counts what could open an element more than once rather than less: "<" before anything but "/",
    // "!" or "?" opens one (even where JUCE would stop with an error), "</" and "/>" close one.
    const char* p = text;
    const char* const end = text + numBytes;
    long depth = 0;

    while (p < end)
    {
        if (*p != '<')
        {
            ++p;
            continue;
        }

        if (startsWith (p, end, "<!--"))
            p = skipPast (p + 4, end, "-->");
        else if (startsWith (p, end, "<![CDATA["))
            p = skipPast (p + 9, end, "]]>");
        else if (startsWith (p, end, "<?"))
            p = skipPast (p + 2, end, "?>");
        else if (startsWith (p, end, "<!"))
            p = skipPast (p + 2, end, ">"); // a declaration such as DOCTYPE
        else if (startsWith (p, end, "</"))
        {
            depth = std::max (0L, depth - 1);
            p = skipPast (p + 2, end, ">");
        }
        else
        {
            if (++depth > maxDepth)
                return true;

            // The rest of the tag, with quoted attribute values that may hold '>' or "/>".
            ++p;
            char quote = 0;
            for (; p < end; ++p)
            {
                if (quote != 0)
                {
                    if (*p == quote)
                        quote = 0;
                }
                else if (*p == '"' || *p == '\'')
                    quote = *p;
                else if (*p == '>')
                {
                    if (p[-1] == '/')
                        --depth;
                    ++p;
                    break;
                }
            }
        }
    }
    return false;
}

bool QMSettingsFile::hasStrayProcessingInstruction (const char* text, size_t numBytes) noexcept
{
    const char* p = text;
    const char* const end = text + numBytes;

    if (startsWith (p, end, "\xef\xbb\xbf"))
        p += 3;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
        ++p;
    if (startsWith (p, end, "<?"))
        p = skipPast (p + 2, end, "?>"); // one never closed is JUCE's to refuse

    for (; p + 1 < end; ++p)
        if (p[0] == '<' && p[1] == '?')
            return true;
    return false;
}

int QMSettingsFile::parseInteger (juce::StringRef text) noexcept
{
    auto p = text.text;

    // The blanks of the C locale's isspace.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;

    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = (*p++ == '-');

    // Accumulate towards the limit of the sign and stop there: more digits cannot change the result.
    const std::int64_t limit = negative ? -(std::int64_t) INT_MIN : (std::int64_t) INT_MAX;
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = std::min (limit, value * 10 + (*p - '0'));

    return (int) (negative ? -value : value);
}

// JUCE sizes the block from the declared count before decoding, so a damaged count (negative, overflowing,
// or larger than the text can carry) would allocate without limit; such texts count as undecodable.
juce::MemoryBlock QMSettingsFile::decodeBase64 (const juce::String& text)
{
    const auto dot = text.indexOfChar ('.');
    if (dot <= 0)
        return {};

    const auto declaredSize = parseInteger (text.substring (0, dot));
    const auto numChars = (std::int64_t) text.length() - dot - 1;
    if (declaredSize < 0 || (std::int64_t) declaredSize > (numChars * 6 + 7) / 8)
        return {};

    juce::MemoryBlock bytes;
    if (! bytes.fromBase64Encoding (text))
        bytes.reset();
    return bytes;
}

int QMSettingsFile::removeLeftoverTemporaryFiles (const juce::File& settingsFile)
{
    // "<name>.<process>-<count>.tmp": both numbers decimal.
    const auto prefix = settingsFile.getFileName() + ".";
    auto isLeftover = [&prefix] (const juce::String& name)
    {
        if (! name.startsWith (prefix) || ! name.endsWith (".tmp"))
            return false;
        const auto middle = name.substring (prefix.length(), name.length() - 4);
        const auto dash = middle.indexOfChar ('-');
        const auto isNumber = [] (const juce::String& t)
        { return t.isNotEmpty() && t.containsOnly ("0123456789"); };
        return dash > 0 && isNumber (middle.substring (0, dash)) && isNumber (middle.substring (dash + 1));
    };

    int removed = 0;
    for (const auto& f : settingsFile.getParentDirectory().findChildFiles (juce::File::findFiles, false, prefix + "*.tmp"))
        if (isLeftover (f.getFileName()) && f.deleteFile())
            ++removed;
    return removed;
}
