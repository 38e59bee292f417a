/*
 * Checks three static functions of QMStandaloneApp without starting the application: two classify
 * a raw command line, one builds the options of the settings file. The command-line tests walk a
 * table of input and expected answer, so a new case is one more row. The settings test checks the
 * option values and then compares the file's full path with one put together from the environment
 * or the platform's folder, so a changed name or folder fails here.
 */
#include "QMStandaloneApp.h"

#include <gtest/gtest.h>

TEST (Shell, DiagnosticSwitchIsOneExactToken)
{
    // Quotes go before the comparison and a tab or newline parts tokens as a space does, but two
    // words inside one pair of quotes stay one token and match nothing.
    const std::pair<const char*, bool> cases[] = {
        { "--diagnostic", true },
        { "\"--diagnostic\"", true },
        { "file.txt\t--diagnostic\n", true },
        { "", false },
        { "--Diagnostic", false },
        { "--diagnostic=1", false },
        { "-diagnostic", false },
        { "\"--diagnostic other\"", false },
    };

    for (const auto& [commandLine, expected] : cases)
        EXPECT_EQ (QMStandaloneApp::isDiagnosticMode (commandLine), expected) << commandLine;
}

TEST (Shell, HelpAndVersionAreExactTokensAndTheFirstWins)
{
    using Request = QMStandaloneApp::CommandLineRequest;
    // Position decides, not rank: with "--diagnostic --version --help" the first token asks for
    // nothing here, --version comes next and wins.
    const std::pair<const char*, Request> cases[] = {
        { "", Request::run },
        { "--diagnostic", Request::run },
        { "--help", Request::help },
        { "-h", Request::help },
        { "\"--version\"", Request::version },
        { "--diagnostic --version --help", Request::version },
        { "--helpme --Version -help", Request::run },
    };

    for (const auto& [commandLine, expected] : cases)
        EXPECT_EQ (QMStandaloneApp::getCommandLineRequest (commandLine), expected) << commandLine;
}

TEST (Shell, SettingsFileFollowsTheConfigurationDirectory)
{
    const auto options = QMStandaloneApp::makeSettingsOptions();
    EXPECT_EQ (options.applicationName, "Quillmar");
    EXPECT_EQ (options.filenameSuffix, ".settings");
    EXPECT_EQ (options.millisecondsBeforeSaving, 3000);
    EXPECT_EQ (options.storageFormat, juce::PropertiesFile::storeAsXML);
    EXPECT_FALSE (options.commonToAllUsers);

#if JUCE_LINUX
    // An unset or relative XDG_CONFIG_HOME is passed over: with HOME at /home/a the file is
    // /home/a/.config/Quillmar/Quillmar.settings.
    auto base = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
    if (! base.startsWithChar ('/'))
        base = juce::SystemStats::getEnvironmentVariable ("HOME", {}) + "/.config";
    EXPECT_EQ (options.getDefaultFile().getFullPathName(), base + "/Quillmar/Quillmar.settings");
#elif JUCE_WINDOWS
    // %APPDATA%\Quillmar, the user's roaming application data.
    const auto appData = juce::SystemStats::getEnvironmentVariable ("APPDATA", {});
    // An empty APPDATA would make the expected path start at the drive's root, so the test ends
    // here instead of comparing with it.
    ASSERT_TRUE (appData.isNotEmpty());
    EXPECT_EQ (options.getDefaultFile().getFullPathName(), appData + "\\Quillmar\\Quillmar.settings");
#else
    EXPECT_EQ (options.getDefaultFile(),
               juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Quillmar/Quillmar.settings"));
#endif
}
