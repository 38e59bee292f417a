#include "QMStandaloneApp.h"

#include "QMEditor.h"
#include "QMInstanceGraphStore.h"
#include "QMLocalisation.h"
#include "QMPalette.h"

#include "platform/QMPlatform.h"

#include <cstdio>

namespace
{
// The lock that keeps a second process off the same settings: a file next to the settings file, in the
// given folder (created if missing). Message thread.
std::unique_ptr<qm::platform::FileLock> lockSettingsFolder (const juce::File& folder, const juce::String& applicationName)
{
    folder.createDirectory();
    const auto lockFile = folder.getChildFile (applicationName + ".lock");
    return std::make_unique<qm::platform::FileLock> (lockFile.getFullPathName().toStdString());
}

// A later launch asked for the window. On the listener's thread: the application object may be gone by
// the time the message thread takes the request.
void requestWindowToFront()
{
    auto bringToFront = []
    {
        if (auto* app = dynamic_cast<QMStandaloneApp*> (juce::JUCEApplicationBase::getInstance()))
            app->bringWindowToFront();
    };
    juce::MessageManager::callAsync (bringToFront);
}
} // namespace

//==============================================================================
QMStandaloneApp::QMStandaloneApp() = default;

QMStandaloneApp::~QMStandaloneApp()
{
    mainWindow.reset();
    host.reset();
}

juce::PropertiesFile::Options QMStandaloneApp::makeSettingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Quillmar";
    options.filenameSuffix = ".settings";
    options.folderName = "";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;

#if JUCE_LINUX || JUCE_BSD
    // JUCE puts Linux settings in ~/.<name>; Quillmar follows the XDG rules instead:
    // $XDG_CONFIG_HOME/Quillmar, else ~/.config/Quillmar. An absolute folder name is taken as is.
    if (const auto configDirectory = qm::platform::userConfigDirectory(); ! configDirectory.empty())
        options.folderName = juce::File (juce::String (configDirectory)).getChildFile (options.applicationName).getFullPathName();
    else
        options.folderName = "~/.config/" + options.applicationName;
#endif

    return options;
}

bool QMStandaloneApp::isDiagnosticMode (const juce::String& commandLine)
{
    juce::StringArray tokens;
    tokens.addTokens (commandLine, " \n\r\t", "\"");

    for (const auto& token : tokens)
        if (token.unquoted() == "--diagnostic")
            return true;

    return false;
}

QMStandaloneApp::CommandLineRequest QMStandaloneApp::getCommandLineRequest (const juce::String& commandLine)
{
    juce::StringArray tokens;
    tokens.addTokens (commandLine, " \n\r\t", "\"");

    for (const auto& token : tokens)
    {
        const auto bare = token.unquoted();
        if (bare == "--help" || bare == "-h")
            return CommandLineRequest::help;
        if (bare == "--version")
            return CommandLineRequest::version;
    }

    return CommandLineRequest::run;
}

juce::String QMStandaloneApp::getHelpText()
{
    return "Usage: Quillmar [--diagnostic]\n"
           "Removes room reverberation from live speech in real time, without added latency, between an audio\n"
           "input and an output device chosen in the window's settings (the gear at the top left).\n"
           "\n"
           "  --diagnostic  show the live spectrum with the gain mask instead of the controls\n"
           "  --help, -h    print this help and exit\n"
           "  --version     print the version and exit\n"
           "\n"
           "A second launch with the same settings brings the running window to the front and exits.\n";
}

void QMStandaloneApp::bringWindowToFront()
{
    if (mainWindow == nullptr)
    {
        juce::Logger::writeToLog ("[Quillmar] Another launch asked for the window: running headless, there is none");
        return;
    }

    juce::Logger::writeToLog ("[Quillmar] Another launch asked for the window: bringing it to the front");
    mainWindow->setMinimised (false);
    mainWindow->setVisible (true);
    mainWindow->toFront (true);
}

void QMStandaloneApp::initialise (const juce::String& commandLine)
{
    // Asked before anything starts: these print and end the process, display or not.
    if (const auto request = getCommandLineRequest (commandLine); request != CommandLineRequest::run)
    {
        const auto text = request == CommandLineRequest::help ? getHelpText()
                                                              : getApplicationName() + " " + getApplicationVersion() + "\n";
        qm::platform::connectStandardOutputToParentConsole();
        std::fputs (text.toRawUTF8(), stdout);
        std::fflush (stdout);
        setApplicationReturnValue (0);
        quit();
        return;
    }

    // Two processes on one settings file would overwrite each other's changes: a launch that finds the
    // folder locked hands over to the copy that holds it (which ignores the second command line but
    // brings its window to the front) and exits.
    const auto folder = settingsOptions.getDefaultFile().getParentDirectory();
    settingsLock = lockSettingsFolder (folder, settingsOptions.applicationName);
    const auto activationPath = folder.getChildFile (settingsOptions.applicationName + ".activate").getFullPathName().toStdString();

    if (settingsLock->getState() == qm::platform::FileLock::State::heldElsewhere)
    {
        const auto delivered = qm::platform::sendActivationRequest (activationPath);
        juce::Logger::writeToLog ("[Quillmar] Already running with the settings in " + folder.getFullPathName() + ": this launch exits"
                                  + (delivered ? juce::String (" (the running copy was asked to show its window)") : juce::String()));
        quit();
        return;
    }

    if (settingsLock->getState() == qm::platform::FileLock::State::held)
        activationListener = std::make_unique<qm::platform::ActivationListener> (activationPath, requestWindowToFront);

    // Refusing to start would lock the user out for good; without the lock the check is lost, nothing more.
    if (settingsLock->getState() == qm::platform::FileLock::State::failed)
        juce::Logger::writeToLog ("[Quillmar] Could not lock the settings folder " + folder.getFullPathName() + ": starting without the single-instance check");

    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    QMEditor::installAsProcessorEditor();

    // Only the first call in the process installs anything; everything created after it is translated.
    [[maybe_unused]] static const bool translationsInstalled = installTranslations();

    // The look and feel was made before the table was chosen: give it the script's typeface now.
    if (const auto typeface = qm::getInterfaceTypefaceName(); typeface.isNotEmpty())
        lookAndFeel.setDefaultSansSerifTypefaceName (typeface);

    // A save cut short by a crash or a kill leaves its temporary file (the settings themselves are whole).
    if (settingsLock->getState() == qm::platform::FileLock::State::held)
        QMSettingsFile::removeLeftoverTemporaryFiles (settingsOptions.getDefaultFile());
    // A file it cannot read is moved aside, or left alone and never saved over: the defaults apply.
    settings = std::make_unique<QMSettingsFile> (settingsOptions);
    host = std::make_unique<QMStandaloneHost> (settings.get());

    qm::platform::installQuitRequestHandler();
    startTimer (100);

    // Asked first: without a display named, JUCE would open the window on whatever server listens at ":0".
    if (qm::platform::sessionHasDisplay() && ! juce::Desktop::getInstance().getDisplays().displays.isEmpty())
    {
        mainWindow = std::make_unique<QMStandaloneWindow> (qm::palette::background,
                                                           *host,
                                                           settings.get(),
                                                           isDiagnosticMode (commandLine));
        mainWindow->setVisible (true);
        showSettingsProblem();
        return;
    }

    auto* device = host->getDeviceManager().getCurrentAudioDevice();
    juce::Logger::writeToLog ("[Quillmar] No display: running headless with audio device "
                              + (device != nullptr ? device->getTypeName() + " \"" + device->getName() + "\"" : juce::String ("none")));
}

void QMStandaloneApp::showSettingsProblem()
{
    // Once, when the window opens; the settings file has logged it already.
    const auto text = settings->describeProblem();
    if (text.isEmpty())
        return;

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::NoIcon)
                                      .withTitle (juce::translate ("Settings"))
                                      .withMessage (text)
                                      .withButton (juce::translate ("OK"))
                                      .withAssociatedComponent (mainWindow.get()),
                                  nullptr);
}

void QMStandaloneApp::shutdown()
{
    stopTimer();
    activationListener.reset();

    // The window stores its position, the host saves once more as it goes, then the settings are flushed.
    mainWindow.reset();
    host.reset();
    if (settings != nullptr)
        settings->saveIfNeeded();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

void QMStandaloneApp::systemRequestedQuit()
{
    if (mainWindow != nullptr)
        mainWindow->requestQuit();
    else
        quit();
}

void QMStandaloneApp::timerCallback()
{
    if (qm::platform::quitRequested())
        systemRequestedQuit();
}
