#include "QMStandaloneApp.h"

#include "QMEditor.h"
#include "QMInstanceGraphStore.h"
#include "QMLocalisation.h"
#include "QMPalette.h"

#include "platform/QMPlatform.h"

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
} // namespace

//==============================================================================
QMStandaloneApp::QMStandaloneApp() = default;

QMStandaloneApp::~QMStandaloneApp()
{
    host.reset();
    mainWindow.reset();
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

void QMStandaloneApp::initialise (const juce::String& commandLine)
{
    // Two processes on one settings file would overwrite each other's changes: a launch that finds the
    // folder locked hands over to the copy that holds it (which ignores the second command line) and exits.
    const auto folder = settingsOptions.getDefaultFile().getParentDirectory();
    settingsLock = lockSettingsFolder (folder, settingsOptions.applicationName);

    if (settingsLock->getState() == qm::platform::FileLock::State::heldElsewhere)
    {
        juce::Logger::writeToLog ("[Quillmar] Already running with the settings in " + folder.getFullPathName() + ": this launch exits");
        quit();
        return;
    }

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
                                                           std::move (host),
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

    host.reset();
    mainWindow.reset();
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
