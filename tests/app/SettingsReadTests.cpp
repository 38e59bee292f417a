// Settings files the application cannot read: each either loads or is moved aside under a new name, or,
// when it is there but cannot be read at all, is left exactly as it is and never saved over. Nothing else
// is created, and opening one never crashes or waits.

#include "HostTestSupport.h"
#include "QMSettingsFile.h"
#include "QMStandaloneApp.h"
#include "SettingsTestSupport.h"

#include <cstring>
#include <functional>
#include <tuple>
#include <string>

#if ! defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace qmtest;

namespace
{
using Problem = QMSettingsFile::Problem;

const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>";
const std::string footer = "</PROPERTIES>\n";

std::string propertiesWith (const std::string& values) { return header + values + footer; }

// A value whose XML nests depth elements, as a child element or escaped in the "val" attribute.
std::string nested (int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<A>";
    for (int i = 0; i < depth; ++i)
        text += "</A>";
    return propertiesWith ("<VALUE name=\"instanceGraph\">" + text + "</VALUE>");
}

std::string nestedInAttribute (int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "&lt;A&gt;";
    return propertiesWith ("<VALUE name=\"audioSetup\" val=\"" + text + "\"/>");
}

std::string contentOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

void write (const juce::File& file, const std::string& bytes) { file.replaceWithData (bytes.data(), bytes.size()); }

struct Case
{
    const char* name;
    std::string content; // written to the settings file unless make is given
    Problem expected;
    std::function<void (const juce::File&)> make = {}; // makes what carries the settings file's name
};
} // namespace

// Files that can be read but not used are moved aside whole, under ".unreadable" or, when that name is
// taken (by an earlier copy, here kept as it was), the first free numbered name; the next save writes a
// fresh file. A file that reads is kept, also with deep but reasonable nesting.
TEST (SettingsRead, UnusableFilesAreSetAsideUnderANewName)
{
    const Case cases[] = {
        { "30,000 deep", nested (30000), Problem::setAside },
        { "100,000 deep", nested (100000), Problem::setAside },
        { "30,000 deep in an attribute", nestedInAttribute (30000), Problem::setAside },
        { "not UTF-8", propertiesWith ("<VALUE name=\"a\" val=\"audio\xff\xff\"/>"), Problem::setAside },
        { "cut inside a character", propertiesWith ("") + "\xe3\x82", Problem::setAside },
        { "a null character", propertiesWith (std::string ("<VALUE name=\"a\" val=\"a") + '\0' + "b\"/>"), Problem::setAside },
        { "text beside nested elements", propertiesWith ("<VALUE name=\"instanceGraph\"><A>text<B><C/></B></A></VALUE>"), Problem::setAside },
        { "deeper text beside elements", propertiesWith ("<VALUE name=\"instanceGraph\"><A><B>deep<C/></B></A></VALUE>"), Problem::setAside },
        { "cut short", header + "<VALUE name=\"a\" val=\"b", Problem::setAside },
        { "another document", "<?xml version=\"1.0\"?>\n<SETTINGS/>\n", Problem::setAside },
        { "a processing instruction before text", propertiesWith ("<VALUE name=\"a\"><A><?pi x?>text</A></VALUE>"), Problem::setAside },
        { "a processing instruction in a value", propertiesWith ("<VALUE name=\"a\" val=\"&lt;A&gt;&lt;?pi?&gt;text&lt;/A&gt;\"/>"), Problem::setAside },
        { "readable", propertiesWith ("<VALUE name=\"mainWindowState\" val=\"1 2 3 4\"/>"), Problem::none },
        { "byte-order mark and Japanese", "\xef\xbb\xbf" + propertiesWith ("<VALUE name=\"a\" val=\"\xe3\x82\xa4\xe3\x83\xb3\"/>"), Problem::none },
        { "the application's own values", propertiesWith ("<VALUE name=\"instanceGraph\"><FILTERGRAPH version=\"2\"><FILTER uid=\"3\" type=\"quillMAR\"><STATE>9.A....9C.....</STATE></FILTER></FILTERGRAPH></VALUE>"), Problem::none },
        { "200 deep", nested (200), Problem::none },
        { "empty", "", Problem::none },
    };

    for (const auto& c : cases)
    {
        for (const bool earlierCopy : { false, true })
        {
            ScratchFolder folder;
            const auto file = folder.file ("Quillmar.settings");
            write (file, c.content);
            if (earlierCopy)
                write (folder.file ("Quillmar.settings.unreadable"), "an earlier copy");

            LogCapture log;
            {
                QMSettingsFile settings (file, settingsOptions());
                ASSERT_EQ (settings.getProblem(), c.expected) << c.name;
                EXPECT_EQ (settings.describeProblem().isEmpty(), c.expected == Problem::none) << c.name;

                if (c.expected == Problem::none)
                {
                    EXPECT_EQ (contentOf (file), c.content) << c.name;
                    EXPECT_EQ (log.lines.size(), 0) << c.name << ": " << log.text();
                    continue;
                }

                const auto aside = folder.file (earlierCopy ? "Quillmar.settings.unreadable-2" : "Quillmar.settings.unreadable");
                EXPECT_EQ (settings.getSetAsideFile(), aside) << c.name;
                EXPECT_EQ (contentOf (aside), c.content) << c.name;
                EXPECT_FALSE (file.exists()) << c.name;
                EXPECT_TRUE (settings.getAllProperties().size() == 0) << c.name;
                EXPECT_EQ (log.lines.size(), 1) << c.name << ": " << log.text();
                EXPECT_TRUE (log.text().contains (aside.getFullPathName())) << c.name;

                settings.setValue ("mainWindowState", "5 6 7 8");
                EXPECT_TRUE (settings.save()) << c.name;
            }

            EXPECT_EQ (QMSettingsFile (file, settingsOptions()).getValue ("mainWindowState"), "5 6 7 8") << c.name;
            if (earlierCopy)
                EXPECT_EQ (contentOf (folder.file ("Quillmar.settings.unreadable")), "an earlier copy") << c.name;
            const auto expectedNames = earlierCopy ? juce::StringArray ("Quillmar.settings", "Quillmar.settings.unreadable", "Quillmar.settings.unreadable-2")
                                                   : juce::StringArray ("Quillmar.settings", "Quillmar.settings.unreadable");
            EXPECT_EQ (namesIn (folder.folder), expectedNames) << c.name;
        }
    }
}

// What carries the name but cannot be read (a folder, a named pipe, a file without permission, a file the
// system fails to read) is left exactly as it is: the application runs with empty settings, says so once,
// and no save of this session writes over it or beside it. A pipe is not waited on.
TEST (SettingsRead, FilesThatCannotBeReadAreNeverSavedOver)
{
    std::vector<Case> cases {
        { "a folder", {}, Problem::unreadable, [] (const juce::File& f)
          { f.createDirectory(); f.getChildFile ("inside").replaceWithText ("kept"); } },
    };
#if ! defined(_WIN32)
    cases.push_back ({ "a named pipe", {}, Problem::unreadable, [] (const juce::File& f)
                       { ASSERT_EQ (::mkfifo (f.getFullPathName().toRawUTF8(), 0644), 0); } });
    // The system refuses to read it whoever asks (even root, whom permissions do not stop).
    cases.push_back ({ "a link to a file that fails to read", {}, Problem::unreadable, [] (const juce::File& f)
                       { ASSERT_TRUE (juce::File ("/proc/self/mem").createSymbolicLink (f, false)); } });
    if (::geteuid() != 0)
        cases.push_back ({ "no permission (mode 000)", propertiesWith ("<VALUE name=\"a\" val=\"b\"/>"), Problem::unreadable, [] (const juce::File& f)
                           { write (f, propertiesWith ("<VALUE name=\"a\" val=\"b\"/>")); ::chmod (f.getFullPathName().toRawUTF8(), 0); } });
#endif

    for (const auto& c : cases)
    {
        ScratchFolder folder;
        const auto file = folder.file ("Quillmar.settings");
        c.make (file);
        const auto namesBefore = namesIn (folder.folder);

        LogCapture log;
        {
            auto options = settingsOptions();
            options.millisecondsBeforeSaving = 0; // every change saves at once
            QMSettingsFile settings (file, options);
            EXPECT_EQ (settings.getProblem(), Problem::unreadable) << c.name;
            EXPECT_TRUE (settings.getProblemReason().isNotEmpty()) << c.name;
            EXPECT_TRUE (settings.describeProblem().contains (file.getFullPathName())) << c.name;
            EXPECT_EQ (settings.getAllProperties().size(), 0) << c.name;

            settings.setValue ("mainWindowState", "5 6 7 8");
            EXPECT_FALSE (settings.save()) << c.name;
            EXPECT_FALSE (settings.saveIfNeeded()) << c.name;
        }

        EXPECT_EQ (log.lines.size(), 1) << c.name << ": " << log.text();
        EXPECT_TRUE (log.text().contains ("not saved over")) << c.name << ": " << log.text();
        EXPECT_EQ (namesIn (folder.folder), namesBefore) << c.name;
#if ! defined(_WIN32)
        struct stat info {};
        ASSERT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &info), 0) << c.name;
        if (c.content.size() > 0)
        {
            ::chmod (file.getFullPathName().toRawUTF8(), 0644);
            EXPECT_EQ (contentOf (file), c.content) << c.name;
        }
#endif
        if (file.isDirectory())
            EXPECT_EQ (file.getChildFile ("inside").loadFileAsString(), "kept");
    }
}

// A save that fails is logged once with the system's reason, however often it is tried.
TEST (SettingsRead, FailedSavesAreLoggedOnceWithTheReason)
{
    ScratchFolder folder;
    auto options = settingsOptions();
    options.millisecondsBeforeSaving = 0;

    // The temporary file of a save gets a longer name than the folder allows, whoever runs the test.
    const auto file = folder.folder.getChildFile (juce::String::repeatedString ("s", 250));
    LogCapture log;
    QMSettingsFile settings (file, options);
    for (int i = 0; i < 5; ++i)
    {
        settings.setValue ("key", i);
        EXPECT_FALSE (settings.save());
    }
    ASSERT_EQ (log.lines.size(), 1) << log.text();
    EXPECT_TRUE (log.lines[0].startsWith ("[Quillmar] Could not save the settings to " + file.getFullPathName() + ": ")) << log.text();
#if ! defined(_WIN32)
    EXPECT_TRUE (log.lines[0].containsIgnoreCase ("too long")) << log.text();
#endif
    EXPECT_FALSE (file.exists());
}

// The nesting check counts elements as JUCE's reader would open them, never fewer: what only looks like a
// tag (in comments, CDATA, processing instructions, declarations, quoted attribute values) does not count,
// and siblings and closed elements do not add up.
TEST (SettingsRead, NestingIsCountedAsTheReaderOpensElements)
{
    const std::tuple<const char*, int, bool> cases[] = {
        { "<A><B><C/></B></A>", 3, false },
        { "<A><B><C/></B></A>", 2, true },
        { "<A/><A/><A/><A></A><A/>", 1, false },
        { "<?xml version=\"1.0\"?><!DOCTYPE A><A><!-- <B><B><B> --></A>", 1, false },
        { "<A><![CDATA[<B><B><B>]]></A>", 1, false },
        { "<A x='>' y=\"/>\"><B/></A>", 2, false },
        { "<A x='>' y=\"/>\"><B/></A>", 1, true },
        { "<A><B><C>", 2, true }, // never closed
        { "<A>< B></ B></A>", 1, true }, // JUCE allows blanks before the name
    };
    for (const auto& [text, maxDepth, deeper] : cases)
        EXPECT_EQ (QMSettingsFile::nestsDeeperThan (text, std::strlen (text), maxDepth), deeper) << text << " beyond " << maxDepth;
}
