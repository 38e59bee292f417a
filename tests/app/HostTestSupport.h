#pragma once

#include "QMStandaloneHost.h"
#include "TestAudioDevice.h"

#include <gtest/gtest.h>

#include <functional>

namespace qmtest
{
inline void pumpMessages (int milliseconds = 30)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

/** Runs the message loop until done() holds, or for timeoutMs at most (then false): for what follows from
    asynchronous messages, which a loaded machine can deliver well after a fixed short pump. Message thread. */
inline bool pumpMessagesUntil (const std::function<bool()>& done, int timeoutMs = 10000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;
        pumpMessages (10);
    }
    return true;
}

/** Counts the change messages of a broadcaster. */
struct ChangeCounter : juce::ChangeListener
{
    explicit ChangeCounter (juce::ChangeBroadcaster& b) : broadcaster (b) { broadcaster.addChangeListener (this); }
    ~ChangeCounter() override { broadcaster.removeChangeListener (this); }
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }

    juce::ChangeBroadcaster& broadcaster;
    int count = 0;
};

/** Collects what is written to juce::Logger while it exists. */
struct LogCapture : juce::Logger
{
    LogCapture() { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& message) override { lines.add (message); }
    juce::String text() const { return lines.joinIntoString ("\n"); }

    juce::StringArray lines;
};

inline std::vector<TestDeviceSpec> defaultDevices()
{
    return { { "Eight", channelNames ("In", 8), channelNames ("Out", 8) },
             { "Two", channelNames ("Small In", 2), channelNames ("Small Out", 2) } };
}

inline juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Quillmar";
    options.filenameSuffix = ".settings";
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

/** The n-th "quillMAR" FILTER of a FILTERGRAPH, or null. */
inline const juce::XmlElement* findInstanceElement (const juce::XmlElement& root, int n)
{
    for (auto* e : root.getChildWithTagNameIterator ("FILTER"))
        if (e->getStringAttribute ("type") == "quillMAR" && n-- == 0)
            return e;
    return nullptr;
}

/** A settings file in a temporary location and hosts on test devices. */
class HostTest : public ::testing::Test
{
protected:
    void SetUp() override { reopenSettings(); }

    void reopenSettings() { settings = std::make_unique<QMSettingsFile> (settingsFile.getFile(), settingsOptions()); }

    /** An empty settings file that already names the "Eight" device, as after the user chose it. */
    void startWithSavedDevice()
    {
        settingsFile.getFile().deleteFile();
        reopenSettings();
        settings->setValue ("audioSetup", "<DEVICESETUP deviceType=\"Test\" audioOutputDeviceName=\"Eight\" audioInputDeviceName=\"Eight\"/>");
    }

    /** A host on the test devices. Without a saved setup the device manager opens nothing by itself,
        so the device named here is then chosen as the user would in the settings panel. */
    /** Test devices deliver blocks only when a test asks for them, so the stall check is off; a lost
        device is reopened every 20 ms. */
    static QMDeviceWatch::Timing testWatchTiming()
    {
        QMDeviceWatch::Timing timing;
        timing.checkIntervalMs = 10;
        timing.stallMs = 0;
        timing.fastRetryMs = 20;
        timing.fastRetries = 3;
        timing.slowRetryMs = 60;
        return timing;
    }

    std::unique_ptr<QMStandaloneHost> makeHost (QMSettingsFile* file,
                                                std::vector<TestDeviceSpec> devices = defaultDevices(),
                                                const char* deviceToChoose = "Eight",
                                                QMDeviceWatch::Timing timing = testWatchTiming())
    {
        auto addTestDevices = [this, devices] (juce::AudioDeviceManager& dm)
        {
            auto type = std::make_unique<TestAudioDeviceType> (devices);
            deviceType = type.get();
            dm.addAudioDeviceType (std::move (type));
        };
        auto host = std::make_unique<QMStandaloneHost> (file, addTestDevices, timing);

        auto& dm = host->getDeviceManager();
        if (dm.getCurrentAudioDevice() == nullptr && deviceToChoose != nullptr)
        {
            auto setup = dm.getAudioDeviceSetup();
            setup.inputDeviceName = setup.outputDeviceName = deviceToChoose;
            dm.setAudioDeviceSetup (setup, true);
            pumpMessages();
        }

        return host;
    }

    static TestAudioDevice& device (QMStandaloneHost& host)
    {
        auto* d = dynamic_cast<TestAudioDevice*> (host.getDeviceManager().getCurrentAudioDevice());
        if (d == nullptr)
            throw std::runtime_error ("no test device open");
        return *d;
    }

    juce::TemporaryFile settingsFile { ".settings" };
    std::unique_ptr<QMSettingsFile> settings;
    TestAudioDeviceType* deviceType = nullptr; // of the last host made; owned by its device manager
};
} // namespace qmtest
