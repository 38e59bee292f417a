// Faults from outside: the application killed without warning (juce::ChildProcess::kill: SIGKILL on Linux,
// TerminateProcess on Windows) while it saves its settings over and over. The settings file must always
// be either the previous or the next complete file.

#include "HostTestSupport.h"
#include "QMStandaloneApp.h"

#include <algorithm>
#include <iostream>

using namespace qmtest;

/** Child side, started by the test below as "app_tests --save-loop FILE": a host on the test devices that
    saves FILE after every change until it is killed. Message thread. */
int runSaveLoop (const juce::String& path)
{
    const juce::File file (path);
    QMSettingsFile settings (file, QMStandaloneApp::makeSettingsOptions());
    settings.setValue ("audioSetup", "<DEVICESETUP deviceType=\"Test\" audioOutputDeviceName=\"Eight\" audioInputDeviceName=\"Eight\"/>");

    QMStandaloneHost host (&settings, [] (juce::AudioDeviceManager& dm)
                           { dm.addAudioDeviceType (std::make_unique<TestAudioDeviceType> (defaultDevices())); });

    host.saveState();
    std::cout << "saving" << std::endl;
    for (int turn = 0;; ++turn)
    {
        // The file grows and shrinks by an instance, so that a torn write could not look complete.
        if (turn % 2 == 0)
            host.addInstance (turn % 8, (turn / 2) % 8, nullptr, turn % 3 == 0 ? pse::QMModelKind::lite : pse::QMModelKind::full);
        else if (host.getNumInstances() > 1)
            host.removeInstance (0);
        host.setInstanceBypassed (0, turn % 4 < 2);
        host.saveState();
    }
}

TEST (Faults, SettingsFileSurvivesSigkillWhileSaving)
{
    const juce::TemporaryFile scratch (".settings");
    const auto file = scratch.getFile();
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    juce::Random random (9);

    // The instances in the file; 0 while there is no file. Test thread.
    const auto countInstances = [&file]
    {
        juce::PropertiesFile reread (file, QMStandaloneApp::makeSettingsOptions());
        const auto graph = reread.getXmlValue ("instanceGraph");
        int instances = 0;
        if (graph != nullptr)
            for (auto* e : graph->getChildWithTagNameIterator ("FILTER"))
                instances += e->getStringAttribute ("type") == "quillMAR" ? 1 : 0;
        return instances;
    };

    int checkedFiles = 0;
    for (int round = 0; round < 8; ++round)
    {
        // Each round starts from the file the last one left (a fresh host has one instance); its saves
        // alternate between that count and one more, so the file holds one of the two.
        const int before = std::max (1, countInstances());

        juce::ChildProcess child;
        ASSERT_TRUE (child.start (juce::StringArray { self, "--save-loop", file.getFullPathName() }, juce::ChildProcess::wantStdOut));

        // Wait until it saves, then kill it at a random point of its loop.
        char ready[7] = {};
        ASSERT_EQ (child.readProcessOutput (ready, 6), 6) << "the child did not start saving";
        juce::Thread::sleep (20 + random.nextInt (200));
        ASSERT_TRUE (child.kill());
        child.waitForProcessToFinish (5000);

        // Whatever moment the kill hit, the file is one complete settings document.
        const auto xml = juce::parseXML (file);
        ASSERT_NE (xml, nullptr) << "round " << round << ": the settings file is not complete XML:\n"
                                 << file.loadFileAsString();
        ASSERT_TRUE (xml->hasTagName ("PROPERTIES"));
        ASSERT_NE (juce::PropertiesFile (file, QMStandaloneApp::makeSettingsOptions()).getXmlValue ("instanceGraph"), nullptr)
            << "round " << round;
        const int instances = countInstances();
        EXPECT_GE (instances, before) << "round " << round;
        EXPECT_LE (instances, before + 1) << "round " << round;
        ++checkedFiles;
    }
    EXPECT_EQ (checkedFiles, 8);

    // Temporary files a killed save left next to the settings are only clutter; remove them.
    for (const auto& f : file.getParentDirectory().findChildFiles (juce::File::findFiles, false, file.getFileName() + ".*.tmp"))
        f.deleteFile();
}
