#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** The user settings file: the values of a juce::PropertiesFile in XML, read and written by this class so
    that the file on the disk is never lost.

    Reading: the file is read once, without waiting (a named pipe in its place is not opened for reading),
    and checked before JUCE's recursive XML reader sees it. A file that JUCE could not read, or could not
    write back (not UTF-8, nested too deep, not a properties document, a value with text beside elements),
    is moved aside to "<name>.unreadable" (then ".unreadable-2", "-3" and so on, never replacing an earlier
    copy), and the application starts from its defaults. A file that is there but cannot be read at all
    (no permission, a folder, a pipe) is left as it is, and this object then never writes it: the
    application runs with its defaults until the next start. Either is logged once and reported by
    getProblem, for the window to show.

    Writing: every save replaces the file on the disk in one step (qm::platform::replaceFileContent), so
    that a crash, a kill or a power cut during a save leaves the whole previous file or the whole new one.
    JUCE's own save replaces the target with ReplaceFile on Windows, which can leave it empty or missing
    when the process dies half-way. The bytes written are exactly those of JUCE's own XML save (same
    document, same keys, same layout), so files written by either load with either. The values live in a
    juce::PropertiesFile that is given no file, doNotSave and no timer: it never reads or writes anything
    itself. A save that fails is logged once with the system's reason, again only after one succeeded.
    Only the XML storage format is supported; the options' processLock is honoured.

    Threads: values may be set and read on any thread (under getLock); the delayed save runs on the
    message thread; saves hold the lock while they write. Construction on the message thread. */
class QMSettingsFile
{
public:
    using Options = juce::PropertiesFile::Options;

    /** The file at the options' default location. */
    explicit QMSettingsFile (const Options& options);
    /** The given file, with the options' other settings. */
    QMSettingsFile (const juce::File& file, const Options& options);
    /** Saves unsaved changes. */
    ~QMSettingsFile();

    //==============================================================================
    // The values, as juce::PropertySet has them.
    juce::String getValue (juce::StringRef key, const juce::String& defaultValue = {}) const noexcept { return values.getValue (key, defaultValue); }
    std::unique_ptr<juce::XmlElement> getXmlValue (juce::StringRef key) const { return values.getXmlValue (key); }
    bool containsKey (juce::StringRef key) const noexcept { return values.containsKey (key); }
    void setValue (const juce::String& key, const juce::var& value) { values.setValue (key, value); }
    void setValue (const juce::String& key, const juce::XmlElement* xml) { values.setValue (key, xml); }
    void removeValue (juce::StringRef key) { values.removeValue (key); }
    /** The keys and values; read them under getLock. */
    const juce::StringPairArray& getAllProperties() const noexcept { return const_cast<Values&> (values).getAllProperties(); } // JUCE has no const form
    /** The values as a juce::PropertySet, for code written against one; setting a value through it marks
        the file unsaved and schedules the save as setValue does. */
    juce::PropertySet& getPropertySet() noexcept { return values; }
    const juce::CriticalSection& getLock() const noexcept { return values.getLock(); }

    /** The file on the disk. */
    const juce::File& getFile() const noexcept { return file; }

    /** True while a change has not been written. */
    bool needsToBeSaved() const { return values.needsToBeSaved(); }

    /** Writes the file now, replacing it in one step. Returns false (the file on the disk then unchanged)
        when the options say doNotSave, when the file could not be read at the start (getProblem is
        unreadable), when the file has no name or is a folder, when its folder cannot be created, or when
        the write fails. */
    bool save();

    /** Saves if anything changed since the last save (or the load); true when nothing needed saving. */
    bool saveIfNeeded();

    /** The file's content as a save writes it: JUCE's XML document of the properties. */
    juce::MemoryBlock createFileContent();

    //==============================================================================
    /** What the start found wrong with the file. */
    enum class Problem
    {
        none,       // read, or there was none
        setAside,   // moved aside (getSetAsideFile); the values start empty and are saved as usual
        unreadable  // there but not readable (getProblemReason); never written by this object
    };

    Problem getProblem() const noexcept { return problem; }
    /** Where the unreadable file was moved; empty unless getProblem is setAside. */
    const juce::File& getSetAsideFile() const noexcept { return setAsideFile; }
    /** The system's reason the file could not be read, e.g. "Permission denied"; empty unless unreadable. */
    const juce::String& getProblemReason() const noexcept { return problemReason; }
    /** One sentence for the user saying what happened to the settings and what follows; empty when
        nothing did. Translated at the call. Message thread. */
    juce::String describeProblem() const;

    //==============================================================================
    // The checks and the text rules of the file.

    /** True if the bytes are UTF-8 (after an optional byte-order mark) without a null character. */
    static bool isWellFormedText (const void* data, size_t numBytes);

    /** True if the XML text nests elements more than maxDepth deep (comments, CDATA sections, processing
        instructions and quoted attribute values skipped), found without recursion. JUCE's reader recurses
        once per level, so such text would overflow the stack. */
    static bool nestsDeeperThan (const char* text, size_t numBytes, int maxDepth) noexcept;

    /** True if the XML text holds "<?" anywhere but in one declaration at its very start (after an
        optional byte-order mark and blanks). JUCE's reader loops for ever on a processing instruction
        followed by text inside an element, and JUCE's writer puts none there. */
    static bool hasStrayProcessingInstruction (const char* text, size_t numBytes) noexcept;

    /** The deepest nesting a stored document, and each stored value, may have: far beyond any file the
        application writes (5 levels), far below what overflows a thread's stack. */
    static constexpr int maxNesting = 256;

    /** Reads an integer as atoi does (leading blanks and a sign allowed, digits up to the first other
        character, 0 without digits), except that values beyond the int range saturate at its limits. */
    static int parseInteger (juce::StringRef text) noexcept;

    /** JUCE's base-64 text of a byte block ("<byte count>.<characters>"); no bytes when it does not decode
        or declares more bytes than its characters can carry. */
    static juce::MemoryBlock decodeBase64 (const juce::String& text);

    /** Deletes the temporary files that saves of settingsFile left behind when the process died during
        the write (named after the file as qm::platform::replaceFileContent names them). Message thread,
        before the file is opened, and only while this process holds the settings folder's lock, since
        another process's save in progress would lose its file. Returns how many were deleted. */
    static int removeLeftoverTemporaryFiles (const juce::File& settingsFile);

private:
    // The values: a juce::PropertiesFile that never touches the disk, reporting each change here.
    struct Values : juce::PropertiesFile
    {
        Values (QMSettingsFile& f, const Options& options);
        void propertyChanged() override;
        QMSettingsFile& owner;
    };

    struct SaveTimer : juce::Timer
    {
        explicit SaveTimer (QMSettingsFile& f) : owner (f) {}
        void timerCallback() override { owner.saveIfNeeded(); }
        QMSettingsFile& owner;
    };

    // Reads the file into values, or decides what to do with it. Constructor only.
    void load();
    // Moves the file aside under the first free numbered name; false (the file then untouched) if it
    // could not be moved. Constructor only.
    bool setAside();
    void valueChanged();

    const juce::File file;
    const Options ownOptions; // the caller's options, before the values were given doNotSave
    Values values;
    SaveTimer saveTimer { *this };

    Problem problem = Problem::none;
    juce::File setAsideFile;
    juce::String problemReason;
    bool lastSaveFailed = false; // a failure was logged; the next is not, until a save succeeds

    JUCE_DECLARE_NON_COPYABLE (QMSettingsFile)
};
