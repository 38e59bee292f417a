#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** The user settings file: a juce::PropertiesFile in XML whose every save replaces the file on the disk
    in one step (qm::platform::replaceFileContent), so that a crash, a kill or a power cut during a save
    leaves the whole previous file or the whole new one. JUCE's own save replaces the target with
    ReplaceFile on Windows, which can leave it empty or missing when the process dies half-way.

    The bytes written are exactly those of JUCE's own XML save (same document, same keys, same layout),
    so files written by either load with either.

    Every way the file gets written goes through here: save and saveIfNeeded (which hide the base's, so
    hold this class's type, not juce::PropertiesFile, to call them), the save millisecondsBeforeSaving
    after a change, and the destructor's saveIfNeeded. The base class is given doNotSave and no timer,
    so a call that still reaches JUCE's save through a juce::PropertiesFile pointer writes nothing.
    Only the XML storage format is supported; the options' processLock is honoured.

    Threads: as juce::PropertiesFile. Values may be set on any thread; the delayed save runs on the
    message thread; saves hold the property set's lock while they write. */
class QMSettingsFile : public juce::PropertiesFile
{
public:
    /** The file at the options' default location. */
    explicit QMSettingsFile (const Options& options);
    /** The given file, with the options' other settings. */
    QMSettingsFile (const juce::File& file, const Options& options);
    /** Saves unsaved changes. */
    ~QMSettingsFile() override;

    /** Writes the file now, replacing it in one step. Returns false (the file on the disk then unchanged)
        when the options say doNotSave, when the file has no name or is a folder, when its folder cannot
        be created, or when the write fails. */
    bool save();

    /** Saves if anything changed since the last save (or the load); true when nothing needed saving. */
    bool saveIfNeeded();

    /** Deletes the temporary files that saves of settingsFile left behind when the process died during
        the write (named after the file as qm::platform::replaceFileContent names them). Message thread,
        before the file is opened, and only while this process holds the settings folder's lock, since
        another process's save in progress would lose its file. Returns how many were deleted. */
    static int removeLeftoverTemporaryFiles (const juce::File& settingsFile);

    /** The file's content as a save writes it: JUCE's XML document of the properties. */
    juce::MemoryBlock createFileContent();

private:
    void propertyChanged() override;

    struct SaveTimer : juce::Timer
    {
        explicit SaveTimer (QMSettingsFile& f) : owner (f) {}
        void timerCallback() override { owner.saveIfNeeded(); }
        QMSettingsFile& owner;
    };

    const Options ownOptions; // the caller's options, before the base was given doNotSave
    SaveTimer saveTimer { *this };

    JUCE_DECLARE_NON_COPYABLE (QMSettingsFile)
};
