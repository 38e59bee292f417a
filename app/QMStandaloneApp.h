#pragma once

#include "QMLookAndFeel.h"
#include "QMSettingsFile.h"
#include "QMStandaloneHost.h"
#include "QMStandaloneWindow.h"

#include "platform/QMPlatform.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** The application object: owns the settings file and the host and, when there is a display, the main
    window, which shows the host and stores its own position. Shut down in reverse: the window, then the
    host (which saves once more), then the settings file's final save.

    Threads: the framework calls every member on the message thread. */
class QMStandaloneApp : public juce::JUCEApplication,
                        private juce::Timer
{
public:
    QMStandaloneApp();
    ~QMStandaloneApp() override;

    const juce::String getApplicationName() override { return "Quillmar"; }
    /** The project's version (CMake's PROJECT_VERSION), as the About window shows it. */
    const juce::String getApplicationVersion() override { return JUCE_APPLICATION_VERSION_STRING; }
    /** One process per settings folder, not per machine: JUCE's own check (one lock for every copy on
        the machine) stays off, and initialise hands over to the copy that holds the folder's lock. */
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override;
    void memoryWarningReceived() override {}
    bool backButtonPressed() override { return false; }

    /** The settings-file options: the application name with ".settings" in a folder named after the
        application in the per-user configuration directory. */
    static juce::PropertiesFile::Options makeSettingsOptions();

    /** True when a token of the command line (split at blanks, double quotes grouping) is exactly
        "--diagnostic". */
    static bool isDiagnosticMode (const juce::String& commandLine);

    /** What a command line asks for: "--help" (or "-h") and "--version" print and exit without starting
        anything; the first of them on the line wins. Tokens as for isDiagnosticMode. */
    enum class CommandLineRequest
    {
        run,
        help,
        version
    };
    static CommandLineRequest getCommandLineRequest (const juce::String& commandLine);

    /** The text "--help" prints. */
    static juce::String getHelpText();

    /** Shows the main window in front of the others (a later launch asked for it). Message thread. */
    void bringWindowToFront();

    /** The main window; null when running headless or before initialise. */
    QMStandaloneWindow* getMainWindow() const noexcept { return mainWindow.get(); }

private:
    // Polls the platform's termination-request flag (SIGTERM, SIGINT, console close).
    void timerCallback() override;
    // Tells the user in a message box over the main window when the settings file could not be read.
    void showSettingsProblem();

    // Declared first so that it is released last, after the settings file's final save.
    std::unique_ptr<qm::platform::FileLock> settingsLock;
    // Requests of later launches with the same settings to show the window; only while the lock is held.
    std::unique_ptr<qm::platform::ActivationListener> activationListener;
    const juce::PropertiesFile::Options settingsOptions = makeSettingsOptions();
    // The user settings, opened in initialise. A QMSettingsFile rather than juce::ApplicationProperties'
    // own juce::PropertiesFile, so that every save replaces the file in one step.
    std::unique_ptr<QMSettingsFile> settings;
    QMLookAndFeel lookAndFeel { 15.0f, 15.0f };
    // Declared after the settings and before the window: the window goes first, the host after it.
    std::unique_ptr<QMStandaloneHost> host;
    std::unique_ptr<QMStandaloneWindow> mainWindow;

    JUCE_DECLARE_NON_COPYABLE (QMStandaloneApp)
};
