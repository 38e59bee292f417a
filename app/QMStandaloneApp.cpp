#include "QMStandaloneApp.h"

#include "platform/QMPlatform.h"

//==============================================================================
/** Until the real main window exists: an empty window that owns the host and quits when closed.
    Message thread only. */
class QMStandaloneApp::PlaceholderWindow : public juce::DocumentWindow
{
public:
    PlaceholderWindow (std::unique_ptr<QMStandaloneHost> hostToOwn)
        : juce::DocumentWindow ("Quillmar", juce::Colour (0xff1c252c), juce::DocumentWindow::allButtons),
          host (std::move (hostToOwn))
    {
        setUsingNativeTitleBar (true);
        setResizable (true, false);
        centreWithSize (480, 320);
    }

    ~PlaceholderWindow() override
    {
        host.reset();
    }

    /** Saves the host's state and ends the message loop. */
    void requestQuit()
    {
        if (host != nullptr)
            host->saveState();

        juce::JUCEApplication::quit();
    }

    void closeButtonPressed() override { requestQuit(); }

private:
    std::unique_ptr<QMStandaloneHost> host;
};

//==============================================================================
QMStandaloneApp::QMStandaloneApp()
{
    appProperties.setStorageParameters (makeSettingsOptions());
}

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
    auto* settings = appProperties.getUserSettings();
    host = std::make_unique<QMStandaloneHost> (settings);

    qm::platform::installQuitRequestHandler();
    startTimer (100);

    if (! juce::Desktop::getInstance().getDisplays().displays.isEmpty())
    {
        juce::ignoreUnused (isDiagnosticMode (commandLine));
        mainWindow = std::make_unique<PlaceholderWindow> (std::move (host));
        mainWindow->setVisible (true);
        return;
    }

    auto* device = host->getDeviceManager().getCurrentAudioDevice();
    juce::Logger::writeToLog ("[Quillmar] No display: running headless with audio device "
                              + (device != nullptr ? device->getTypeName() + " \"" + device->getName() + "\"" : juce::String ("none")));
}

void QMStandaloneApp::shutdown()
{
    stopTimer();

    host.reset();
    mainWindow.reset();
    appProperties.saveIfNeeded();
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
