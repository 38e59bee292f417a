// The settings file's own saving: the bytes JUCE's PropertiesFile writes, replaced in one step, by every
// path that writes the file (explicit saves, the delayed save after a change, the destructor).

#include "HostTestSupport.h"
#include "QMSettingsFile.h"
#include "QMStandaloneApp.h"
#include "SettingsTestSupport.h"

using namespace qmtest;

namespace
{
// The values a settings file holds: plain text, text with XML's special characters, device setups and
// instance graphs as XML (kept as elements, not escaped), several lines, non-ASCII text, nothing.
void fillWithEveryKindOfValue (juce::PropertySet& settings)
{
    settings.setValue ("audioSetup", "<DEVICESETUP deviceType=\"Test\" audioOutputDeviceName=\"Eight\" audioInputDeviceName=\"Eight\"/>");
    settings.setValue ("instanceGraph", "<FILTERGRAPH version=\"2\">\n  <FILTER uid=\"1\" type=\"audioInput\"/>\n  <FILTER uid=\"4\" type=\"quillMAR\" state=\"AAEC\"/>\n</FILTERGRAPH>");
    settings.setValue ("mainWindowState", "120 80 640 480");
    settings.setValue ("filterState", "a < b & \"c\" > 'd'");
    settings.setValue ("two lines", "one\r\ntwo\n");
    settings.setValue ("japanese", juce::String (juce::CharPointer_UTF8 ("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e")));
    settings.setValue ("empty", juce::String());
}

juce::MemoryBlock contentOf (const juce::File& file)
{
    juce::MemoryBlock content;
    file.loadFileAsData (content);
    return content;
}

} // namespace

// The saved file is byte for byte what JUCE's own PropertiesFile writes, JUCE reads it back with the same
// values, and a file JUCE wrote (as on users' disks) loads unchanged.
TEST (SettingsSave, WritesWhatJuceWritesAndReads)
{
    ScratchFolder folder;
    const auto options = QMStandaloneApp::makeSettingsOptions();
    const auto ours = folder.file ("Quillmar.settings");
    const auto juces = folder.file ("juce.settings");

    {
        QMSettingsFile settings (ours, options);
        fillWithEveryKindOfValue (settings.getPropertySet());
        ASSERT_TRUE (settings.save());
        EXPECT_FALSE (settings.needsToBeSaved());
    }
    {
        juce::PropertiesFile settings (juces, options);
        fillWithEveryKindOfValue (settings);
        ASSERT_TRUE (settings.save());
    }

    EXPECT_EQ (contentOf (ours), contentOf (juces)) << contentOf (ours).toString() << "\n---\n"
                                                    << contentOf (juces).toString();

    // Values holding XML come back as the same elements on one line, as from any JUCE settings file.
    juce::PropertiesFile rereadByJuce (ours, options);
    ASSERT_TRUE (rereadByJuce.isValidFile());
    juce::PropertySet expected;
    fillWithEveryKindOfValue (expected);
    const auto& keys = expected.getAllProperties().getAllKeys();
    EXPECT_EQ (rereadByJuce.getAllProperties().getAllKeys(), keys);
    for (const auto& key : keys)
    {
        if (const auto xml = expected.getXmlValue (key))
            EXPECT_TRUE (xml->isEquivalentTo (rereadByJuce.getXmlValue (key).get(), false)) << key;
        else
            EXPECT_EQ (rereadByJuce.getValue (key), expected.getValue (key)) << key;
    }

    // A file JUCE wrote loads with the same values and would be written back unchanged.
    QMSettingsFile loadedFromJuces (juces, options);
    EXPECT_EQ (loadedFromJuces.getAllProperties(), rereadByJuce.getAllProperties());
    EXPECT_EQ (loadedFromJuces.createFileContent(), contentOf (juces));

    EXPECT_EQ (namesIn (folder.folder), juce::StringArray ("Quillmar.settings", "juce.settings"));
}

// Every path that writes the file goes through the one-step replacement, the delayed save included: the
// base class is told never to write, so a path that still reached JUCE's save would leave no file.
TEST (SettingsSave, EverySavePathWrites)
{
    ScratchFolder folder;
    auto options = QMStandaloneApp::makeSettingsOptions();
    const auto target = folder.file ("Quillmar.settings");
    const auto holds = [&target] (const char* value)
    { return juce::PropertiesFile (target, QMStandaloneApp::makeSettingsOptions()).getValue ("key") == juce::String (value); };

    // The delayed save, on the message thread, millisecondsBeforeSaving after the change.
    options.millisecondsBeforeSaving = 50;
    {
        QMSettingsFile settings (target, options);
        settings.setValue ("key", "delayed");
        EXPECT_TRUE (settings.needsToBeSaved());
        // Under Wine without a display JUCE's posted messages are never delivered: the timers that are
        // due are also called here, on the message thread, as the message loop would call them.
        for (int i = 0; i < 500 && settings.needsToBeSaved(); ++i)
        {
            pumpMessages (10);
            juce::Timer::callPendingTimersSynchronously();
        }
        EXPECT_FALSE (settings.needsToBeSaved()) << "the delayed save did not happen within 5 s";
        EXPECT_TRUE (holds ("delayed"));

        // A change made through the juce::PropertySet marks the file unsaved like any other; the
        // destructor saves what the timer had no time for.
        settings.getPropertySet().setValue ("key", "through the set");
        EXPECT_TRUE (settings.needsToBeSaved());
        EXPECT_TRUE (holds ("delayed"));
    }
    EXPECT_TRUE (holds ("through the set"));

    // Saved at once when no delay is asked for; saveIfNeeded with nothing changed writes nothing.
    options.millisecondsBeforeSaving = 0;
    {
        QMSettingsFile settings (target, options);
        settings.setValue ("key", "at once");
        EXPECT_TRUE (holds ("at once"));
        target.replaceWithText ("changed elsewhere");
        EXPECT_TRUE (settings.saveIfNeeded());
        EXPECT_EQ (target.loadFileAsString(), "changed elsewhere");
    }
    EXPECT_EQ (namesIn (folder.folder), juce::StringArray ("Quillmar.settings"));

    // A missing folder is created, as JUCE does.
    options.millisecondsBeforeSaving = -1;
    const auto nested = folder.folder.getChildFile ("Quillmar/Quillmar.settings");
    {
        QMSettingsFile settings (nested, options);
        settings.setValue ("key", "nested");
        EXPECT_TRUE (settings.saveIfNeeded());
    }
    EXPECT_EQ (juce::PropertiesFile (nested, options).getValue ("key"), "nested");
}

// A save that cannot be made returns false and keeps the change unsaved: when the folder's place is taken
// by a file, and when the options say not to save.
TEST (SettingsSave, FailedSaveStaysUnsaved)
{
    ScratchFolder folder;
    auto options = QMStandaloneApp::makeSettingsOptions();
    options.millisecondsBeforeSaving = -1;

    const auto blocker = folder.file ("Quillmar");
    blocker.replaceWithText ("a file where the folder belongs");
    QMSettingsFile blocked (blocker.getChildFile ("Quillmar.settings"), options);
    blocked.setValue ("key", "value");
    EXPECT_FALSE (blocked.save());
    EXPECT_TRUE (blocked.needsToBeSaved());

    options.doNotSave = true;
    const auto target = folder.file ("Quillmar.settings");
    {
        QMSettingsFile readOnly (target, options);
        readOnly.setValue ("key", "value");
        EXPECT_FALSE (readOnly.save());
    }
    EXPECT_FALSE (target.exists());
    EXPECT_EQ (blocker.loadFileAsString(), "a file where the folder belongs");
}

// What a save killed mid-write leaves (its temporary file) is removed at the next start; the settings and
// files that only look alike stay.
TEST (SettingsSave, LeftoverTemporaryFilesAreRemoved)
{
    ScratchFolder folder;
    const auto settings = folder.file ("Quillmar.settings");
    settings.replaceWithText ("<PROPERTIES/>");
    for (const auto* name : { "Quillmar.settings.4711-0.tmp", "Quillmar.settings.12-345.tmp" })
        folder.file (name).replaceWithText ("<PROPERTIES><VALUE name=\"cut");

    const juce::StringArray kept { "Other.settings.4711-0.tmp", "Quillmar.settings", "Quillmar.settings.backup.tmp", "Quillmar.settings.unreadable", "Quillmar.settings.x-1.tmp" };
    for (const auto& name : kept)
        if (! folder.file (name.toRawUTF8()).exists())
            folder.file (name.toRawUTF8()).replaceWithText ("keep");

    EXPECT_EQ (QMSettingsFile::removeLeftoverTemporaryFiles (settings), 2);
    EXPECT_EQ (namesIn (folder.folder), kept);
    EXPECT_EQ (settings.loadFileAsString(), "<PROPERTIES/>");
}
