#include "QMSettingsFile.h"

#include "platform/QMPlatform.h"

namespace
{
// The options the base class keeps: it never writes and never schedules a write of its own.
juce::PropertiesFile::Options withoutOwnSaving (juce::PropertiesFile::Options options)
{
    options.doNotSave = true;
    options.millisecondsBeforeSaving = -1;
    return options;
}
} // namespace

QMSettingsFile::QMSettingsFile (const Options& options)
    : QMSettingsFile (options.getDefaultFile(), options)
{
}

QMSettingsFile::QMSettingsFile (const juce::File& file, const Options& options)
    : juce::PropertiesFile (file, withoutOwnSaving (options)),
      ownOptions (options)
{
    jassert (options.storageFormat == storeAsXML);
}

QMSettingsFile::~QMSettingsFile()
{
    saveIfNeeded();
    saveTimer.stopTimer();
}

juce::MemoryBlock QMSettingsFile::createFileContent()
{
    // As juce::PropertiesFile writes XML: one VALUE per key, a value that parses as XML kept as a child
    // element, any other in the "val" attribute; then the document with JUCE's default text format.
    // (PropertySet::createXml would escape the XML values into attributes instead.)
    const juce::ScopedLock sl (getLock());

    juce::XmlElement doc ("PROPERTIES");
    const auto& keys = getAllProperties().getAllKeys();
    const auto& values = getAllProperties().getAllValues();

    for (int i = 0; i < keys.size(); ++i)
    {
        auto* e = doc.createNewChildElement ("VALUE");
        e->setAttribute ("name", keys[i]);

        if (auto childElement = juce::parseXML (values[i]))
            e->addChildElement (childElement.release());
        else
            e->setAttribute ("val", values[i]);
    }

    juce::MemoryOutputStream out;
    doc.writeTo (out, {});
    return out.getMemoryBlock();
}

bool QMSettingsFile::save()
{
    const juce::ScopedLock sl (getLock());
    saveTimer.stopTimer();

    const auto& file = getFile();
    if (ownOptions.doNotSave
        || file == juce::File()
        || file.isDirectory()
        || ! file.getParentDirectory().createDirectory())
        return false;

    std::unique_ptr<juce::InterProcessLock::ScopedLockType> processLock;
    if (ownOptions.processLock != nullptr)
    {
        processLock = std::make_unique<juce::InterProcessLock::ScopedLockType> (*ownOptions.processLock);
        if (! processLock->isLocked())
            return false;
    }

    const auto content = createFileContent();
    if (! qm::platform::replaceFileContent (file.getFullPathName().toStdString(), content.getData(), content.getSize()))
        return false;

    setNeedsToBeSaved (false);
    return true;
}

bool QMSettingsFile::saveIfNeeded()
{
    const juce::ScopedLock sl (getLock());
    return ! needsToBeSaved() || save();
}

void QMSettingsFile::propertyChanged()
{
    // The base sends the change message and marks the file unsaved; its options start no timer.
    juce::PropertiesFile::propertyChanged();

    if (ownOptions.millisecondsBeforeSaving > 0)
        saveTimer.startTimer (ownOptions.millisecondsBeforeSaving);
    else if (ownOptions.millisecondsBeforeSaving == 0)
        saveIfNeeded();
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
    for (const auto& file : settingsFile.getParentDirectory().findChildFiles (juce::File::findFiles, false, prefix + "*.tmp"))
        if (isLeftover (file.getFileName()) && file.deleteFile())
            ++removed;
    return removed;
}
