/*
 * Runs a QMStandaloneHost on test audio devices and checks channel assignment, graph wiring, saved
 * settings and recovery from a lost device. Most tests build a host with makeHost, change it
 * through its own methods or its device manager, and then compare assignments, connections or the
 * samples of one processed block. Instances are bypassed before samples are compared, so the
 * expected output is a plain copy or sum of the input. Device changes and losses reach the host
 * through the message loop, so a test has to pump messages before it checks their effect.
 */
#include "HostTestSupport.h"

#include <climits>

using namespace qmtest;

namespace
{
using Connection = juce::AudioProcessorGraph::Connection;

// Both channel numbers are graph channels. On the device nodes these count only the open device
// channels, so with channels 0 and 3 open, device channel 3 is graph channel 1.
bool hasConnection (const QMStandaloneHost& host, juce::AudioProcessorGraph::NodeID src, int srcChannel, juce::AudioProcessorGraph::NodeID dst, int dstChannel)
{
    const Connection wanted { { src, srcChannel }, { dst, dstChannel } };
    const auto all = host.getGraph().getConnections();
    return std::find (all.begin(), all.end(), wanted) != all.end();
}

// The index must be valid, as the result is dereferenced unchecked. The node ID still names the
// same instance after a removal has shifted the indices.
juce::AudioProcessorGraph::NodeID nodeOf (QMStandaloneHost& host, int index)
{
    return host.getInstance (index)->node->nodeID;
}

// Builds a block whose samples all differ for the steps used here, so a shifted or swapped block
// can't pass as equal: ramp (0.01f, 0.001f) gives 0.01, 0.011, 0.012 and so on.
std::vector<float> ramp (float start, float step, int n = 64)
{
    std::vector<float> v ((size_t) n);
    for (int i = 0; i < n; ++i)
        v[(size_t) i] = start + step * (float) i;
    return v;
}

// Works on a copy. Doubling a float is exact, so a gain of 2 can be compared with x + x without a
// tolerance.
std::vector<float> scaled (const std::vector<float>& v, float gain)
{
    auto out = v;
    for (auto& x : out)
        x *= gain;
    return out;
}
} // namespace

TEST_F (HostTest, FirstStartRunsOneFullInstanceOnTheFirstChannels)
{
    // Nothing saved: the device manager's defaults open no device, and one instance waits on 0 / 0.
    auto host = makeHost (nullptr, defaultDevices(), nullptr);
    EXPECT_EQ (host->getDeviceManager().getCurrentAudioDevice(), nullptr);
    ASSERT_EQ (host->getNumInstances(), 1);
    EXPECT_TRUE (host->getGraph().getConnections().empty());

    // As soon as a device opens, channel 0 each way is activated and wired.
    auto setup = host->getDeviceManager().getAudioDeviceSetup();
    setup.inputDeviceName = setup.outputDeviceName = "Eight";
    // setAudioDeviceSetup returns an error text, and an empty string means success.
    ASSERT_EQ (host->getDeviceManager().setAudioDeviceSetup (setup, true), "");
    ASSERT_TRUE (pumpMessagesUntil ([&host]
                                    { return ! host->getGraph().getConnections().empty(); }))
        << "the host did not wire the new device";

    ASSERT_EQ (host->getNumInstances(), 1);
    EXPECT_EQ (host->getInstance (0)->inputChannel, 0);
    EXPECT_EQ (host->getInstance (0)->outputChannel, 0);
    ASSERT_NE (host->getInstanceProcessor (0), nullptr);
    EXPECT_EQ (host->getInstanceProcessor (0)->getCurrentModel(), pse::QMModelKind::full);

    // Read again, because the copy above was taken before the host activated its channels.
    setup = host->getDeviceManager().getAudioDeviceSetup();
    // toString (2) prints the channel set in binary with channel 0 rightmost, so "1" means that
    // channel 0 alone is open.
    EXPECT_EQ (setup.inputChannels.toString (2), "1");
    EXPECT_EQ (setup.outputChannels.toString (2), "1");

    const auto inst = nodeOf (*host, 0);
    EXPECT_TRUE (hasConnection (*host, host->getInputNode()->nodeID, 0, inst, 0));
    EXPECT_TRUE (hasConnection (*host, inst, 0, host->getOutputNode()->nodeID, 0));
    // The exact count rules out any connection beyond the two just checked.
    EXPECT_EQ (host->getGraph().getConnections().size(), 2u);

    EXPECT_EQ (host->getInstanceProcessor (0)->getChannelName (true), "In 1");
    EXPECT_EQ (host->getInstanceProcessor (0)->getChannelName (false), "Out 1");

    // Audio goes from device input 0 through the (bypassed, so model-independent) instance to output 0.
    host->setInstanceBypassed (0, true);
    const auto x = ramp (0.01f, 0.001f);
    // The list is indexed by device input and the result by device output. Bypass leaves the
    // samples unchanged, so exact equality holds.
    const auto out = device (*host).process ({ x });
    EXPECT_EQ (out[0], x);
}

// In both cases no device may be opened, yet the device type must still read "Test" so that there
// is a type to choose a device from.
TEST_F (HostTest, ASetupSavedWithoutADeviceIsNoChoiceAndTheTypeIsNeverBlank)
{
    struct Case
    {
        const char* what;
        const char* savedSetup; // null: none saved
        std::vector<TestDeviceSpec> devices;
    };
    const Case cases[] = {
        { "a type saved without a device", "<DEVICESETUP deviceType=\"Test\" audioOutputDeviceName=\"\" audioInputDeviceName=\"\"/>", defaultDevices() },
        { "no device of any type", nullptr, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case starts from an empty file, so the setup saved by the previous one can't reach
        // the next host.
        settingsFile.getFile().deleteFile();
        reopenSettings();
        if (c.savedSetup != nullptr)
            settings->setValue ("audioSetup", c.savedSetup);

        // With null as the device to choose, makeHost selects nothing itself, and what is checked
        // is the host's own behaviour.
        auto host = makeHost (settings.get(), c.devices, nullptr);
        auto& dm = host->getDeviceManager();
        EXPECT_EQ (dm.getCurrentAudioDevice(), nullptr);
        EXPECT_EQ (dm.getCurrentAudioDeviceType(), "Test");
        EXPECT_TRUE (dm.getAudioDeviceSetup().outputDeviceName.isEmpty());
    }
}

TEST_F (HostTest, AddInstanceClampsChannelsToTheDevice)
{
    struct Case
    {
        int in, out, expectedIn, expectedOut;
    };
    // The device has channels 0 to 7 each way: 8 and 100 become 7, and negative values become 0.
    // The int limits show that the clamping itself does not overflow.
    const Case cases[] = {
        { -1, -1, 0, 0 },
        { 3, 5, 3, 5 },
        { 8, 100, 7, 7 },
        { INT_MIN, INT_MAX, 0, 7 },
    };

    auto host = makeHost (nullptr);
    for (const auto& c : cases)
    {
        host->addInstance (c.in, c.out, nullptr, pse::QMModelKind::full);
        // New instances are appended, so the latest is at the last index. The host already holds
        // its first instance before the loop begins.
        const auto* added = host->getInstance (host->getNumInstances() - 1);
        EXPECT_EQ (added->inputChannel, c.expectedIn) << c.in;
        EXPECT_EQ (added->outputChannel, c.expectedOut) << c.out;
    }

    // Two instances on the same channels may run different models; the lite one is now second to
    // last and the full one last.
    host->addInstance (0, 0, nullptr, pse::QMModelKind::lite);
    host->addInstance (0, 0, nullptr, pse::QMModelKind::full);
    EXPECT_EQ (host->getInstanceProcessor (host->getNumInstances() - 2)->getCurrentModel(), pse::QMModelKind::lite);
    EXPECT_EQ (host->getInstanceProcessor (host->getNumInstances() - 1)->getCurrentModel(), pse::QMModelKind::full);
}

TEST_F (HostTest, WithoutAnOpenDeviceEverythingClampsToZeroAndStaysUnconnected)
{
    // A device that refuses every input channel never opens.
    auto host = makeHost (nullptr, { { "Broken", channelNames ("In", 2), channelNames ("Out", 2), -1 } }, "Broken");
    EXPECT_EQ (host->getDeviceManager().getCurrentAudioDevice(), nullptr);

    // With no device there is no last channel to clamp to, so 4 becomes 0. The instance is still
    // added, next to the one the host started with.
    host->addInstance (4, 4, nullptr, pse::QMModelKind::full);
    ASSERT_EQ (host->getNumInstances(), 2);
    EXPECT_EQ (host->getInstance (1)->inputChannel, 0);
    EXPECT_EQ (host->getInstance (1)->outputChannel, 0);
    EXPECT_TRUE (host->getGraph().getConnections().empty());
}

TEST_F (HostTest, SharedChannelsFanOutAndSum)
{
    auto host = makeHost (nullptr);
    // Moves the first instance to output 1, where the second one joins it. The third has output 0
    // to itself.
    host->setInstanceChannels (0, 0, 1);
    host->addInstance (0, 1, nullptr, pse::QMModelKind::full);
    host->addInstance (0, 0, nullptr, pse::QMModelKind::full);
    for (int i = 0; i < host->getNumInstances(); ++i)
        host->setInstanceBypassed (i, true);

    const auto x = ramp (-0.2f, 0.003f);
    const auto out = device (*host).process ({ x });

    // Both copies are the same x, so their sum is exactly 2x.
    EXPECT_EQ (out[1], scaled (x, 2.0f)); // two instances write output 1
    EXPECT_EQ (out[0], x); // the third reads the same input and writes output 0
}

TEST_F (HostTest, DeviceChannelsMapToPackedGraphChannels)
{
    auto host = makeHost (nullptr);
    host->setInstanceBypassed (0, true);

    // Input 3 and output 3 with channels 0 and 3 open: the second active channel, graph channel 1.
    host->setInstanceChannels (0, 3, 3);
    const auto setup = host->getDeviceManager().getAudioDeviceSetup();
    // Read from the right, "1001" is channels 0 and 3. Channel 0 stays open although the instance
    // has moved away from it.
    EXPECT_EQ (setup.inputChannels.toString (2), "1001");
    EXPECT_EQ (setup.outputChannels.toString (2), "1001");

    const auto inst = nodeOf (*host, 0);
    EXPECT_TRUE (hasConnection (*host, host->getInputNode()->nodeID, 1, inst, 0));
    EXPECT_TRUE (hasConnection (*host, inst, 0, host->getOutputNode()->nodeID, 1));
    EXPECT_EQ (host->getGraph().getConnections().size(), 2u);
    EXPECT_EQ (host->getInstanceProcessor (0)->getChannelName (true), "In 4");

    // x goes into device input 0, which no instance reads any more, and y into input 3. If the
    // packed mapping were wrong, x or silence would come out of output 3.
    const auto x = ramp (0.5f, -0.01f), y = ramp (0.1f, 0.002f);
    const auto out = device (*host).process ({ x, {}, {}, y });
    EXPECT_EQ (out[3], y);
    // Output 0 is open but nothing is wired to it, so it must deliver silence.
    EXPECT_EQ (out[0], std::vector<float> (64, 0.0f));
}

TEST_F (HostTest, SmallerDeviceMovesAssignmentsToItsLastChannels)
{
    auto host = makeHost (nullptr);
    host->setInstanceChannels (0, 5, 5);
    host->addInstance (1, 0, nullptr, pse::QMModelKind::full);
    // Lets messages from the set-up above arrive first, so that the counter below does not count
    // them.
    pumpMessages();

    // Declared after the host and so destroyed before it; its destructor still needs the
    // broadcaster alive.
    ChangeCounter changes (*host);
    auto setup = host->getDeviceManager().getAudioDeviceSetup();
    setup.inputDeviceName = setup.outputDeviceName = "Two";
    ASSERT_EQ (host->getDeviceManager().setAudioDeviceSetup (setup, true), "");
    // The channel names are set last when the host takes a device change in.
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return changes.count >= 1 && host->getInstanceProcessor (0)->getChannelName (false) == "Small Out 2"; }))
        << "the host did not take the smaller device in";
    // The last channel of "Two" is 1, so 5 becomes 1 each way. The second instance's input 1 and
    // output 0 still exist and stay as they were.
    EXPECT_EQ (host->getInstance (0)->inputChannel, 1);
    EXPECT_EQ (host->getInstance (0)->outputChannel, 1);
    EXPECT_EQ (host->getInstance (1)->inputChannel, 1);
    EXPECT_EQ (host->getInstance (1)->outputChannel, 0);
    EXPECT_EQ (host->getInstanceProcessor (0)->getChannelName (false), "Small Out 2");

    host->setInstanceBypassed (0, true);
    host->setInstanceBypassed (1, true);
    // Both instances now read input 1 and write outputs 1 and 0, so the one block appears on both
    // outputs.
    const auto x = ramp (0.0f, 0.01f);
    const auto out = device (*host).process ({ {}, x });
    EXPECT_EQ (out[1], x);
    EXPECT_EQ (out[0], x);
}

TEST_F (HostTest, RemovingAnInstanceKeepsItsChannelsOpen)
{
    auto host = makeHost (nullptr);
    host->addInstance (2, 2, nullptr, pse::QMModelKind::full);
    // Both IDs are taken before the removal, while the indices still refer to these instances.
    const auto removed = nodeOf (*host, 1);
    const auto kept = nodeOf (*host, 0);

    host->removeInstance (1);
    // Indices outside the list must be ignored; the count of 1 below shows that neither call
    // removed the remaining instance.
    host->removeInstance (5);
    host->removeInstance (-1);

    ASSERT_EQ (host->getNumInstances(), 1);
    EXPECT_EQ (nodeOf (*host, 0), kept);
    EXPECT_EQ (host->getGraph().getNodeForId (removed), nullptr);
    const auto setup = host->getDeviceManager().getAudioDeviceSetup();
    // Channels 0 and 2 are still open, although no instance uses channel 2 any more.
    EXPECT_EQ (setup.inputChannels.toString (2), "101");
    EXPECT_EQ (setup.outputChannels.toString (2), "101");
    for (const auto& c : host->getGraph().getConnections())
        EXPECT_TRUE (c.source.nodeID != removed && c.destination.nodeID != removed);
}

TEST_F (HostTest, OnlyBypassChangesAndStructuralChangesSave)
{
    auto host = makeHost (settings.get());
    // The host has already stored its graph on start, and this copy is what later values are
    // compared with.
    const auto saved = settings->getValue ("instanceGraph");
    ASSERT_TRUE (saved.contains ("quillMAR"));

    // Same bypass state, or a channel change: nothing is written.
    host->setInstanceBypassed (0, false);
    host->setInstanceChannels (0, 2, 2);
    EXPECT_EQ (settings->getValue ("instanceGraph"), saved);
    // No value is waiting to be written either, so the channel change left the settings untouched
    // in memory as well.
    EXPECT_FALSE (settings->needsToBeSaved());

    // A real bypass change writes the file at once, with the new channels too.
    host->setInstanceBypassed (0, true);
    EXPECT_FALSE (settings->needsToBeSaved());
    // A second PropertiesFile loads from disk, so it shows what was really written and not what
    // the first object holds in memory.
    juce::PropertiesFile reread (settingsFile.getFile(), settingsOptions());
    const auto xml = reread.getXmlValue ("instanceGraph");
    ASSERT_NE (xml, nullptr);
    const auto* filter = findInstanceElement (*xml, 0);
    ASSERT_NE (filter, nullptr);
    // The channel change alone was not saved, but it is written along with the bypass change.
    EXPECT_EQ (filter->getStringAttribute ("input"), "2");
    EXPECT_TRUE (reread.getValue ("audioSetup").startsWith ("<DEVICESETUP"));

    // Out-of-range indices do nothing.
    host->setInstanceBypassed (3, false);
    host->setInstanceChannels (-1, 0, 0);
    EXPECT_EQ (host->getInstance (0)->inputChannel, 2);
}

TEST_F (HostTest, RefusedChannelsAreLoggedAndLeftUnconnected)
{
    // Created before the host, so it also catches what the host logs while starting and outlives
    // it.
    LogCapture log;
    // This device still opens with the channels the host first asks for; it is the later request
    // for input 5 that it refuses.
    auto host = makeHost (nullptr, { { "Eight", channelNames ("In", 8), channelNames ("Out", 8), 2 } });
    ASSERT_NE (host->getDeviceManager().getCurrentAudioDevice(), nullptr);

    host->setInstanceChannels (0, 5, 0);
    pumpMessages();

    // The message counts channels from one, so index 5 is reported as channel 6.
    EXPECT_TRUE (log.text().contains ("[Quillmar] Could not activate assigned channels: Input channel 6 cannot be opened"));
    EXPECT_EQ (host->getNumInstances(), 1);
}

//==============================================================================
namespace
{
// The ways a running device can be lost. The value selects what the test does to the device, and
// for stalled it also switches the stall check on.
enum class Loss
{
    closedByDriver, // a JACK server that shut down
    errorReported, // a driver's error callback
    transfersFailed, // an ALSA device that was unplugged: open, but its transfers fail
    stalled // no blocks at all
};

// Compares only the start of each message, so a varying tail such as a duration does not matter,
// and a repeated report raises the count.
int countLines (const LogCapture& log, const juce::String& start)
{
    int n = 0;
    for (const auto& line : log.lines)
        n += line.startsWith (start) ? 1 : 0;
    return n;
}
} // namespace

TEST_F (HostTest, LostDeviceIsReportedOnceAndReopenedWithTheSameWiring)
{
    struct Case
    {
        Loss loss;
        bool goneUntilReplugged; // the device cannot be opened again until the test brings it back
        const char* logged;
        const char* shown;
    };
    // The texts are matched as beginnings or parts, so the stalled ones can stop before the
    // duration, which differs from run to run.
    const Case cases[] = {
        { Loss::closedByDriver, true, "[Quillmar] Audio stopped: Test \"Eight\" went away", "Audio stopped: Test \"Eight\" went away" },
        { Loss::errorReported, false, "[Quillmar] Audio stopped: Test \"Eight\" failed: device unplugged", "Audio stopped: Test \"Eight\" failed: device unplugged" },
        { Loss::transfersFailed, true, "[Quillmar] Audio stopped: Test \"Eight\" failed: No such device", "Audio stopped: Test \"Eight\" failed: No such device" },
        { Loss::stalled, true, "[Quillmar] Audio stopped: no audio from Test \"Eight\" for ", "Audio stopped: no audio from Test \"Eight\" for " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.logged);
        // A new capture for each case, so that the line counts below start from zero.
        LogCapture log;
        auto timing = testWatchTiming();
        // Only this case may use the stall check. In the others blocks come just from process
        // calls, and the pauses between them would count as stalls.
        if (c.loss == Loss::stalled)
            timing.stallMs = 300;
        auto host = makeHost (nullptr, defaultDevices(), "Eight", timing);
        host->addInstance (3, 5, nullptr, pse::QMModelKind::full);
        host->setInstanceBypassed (0, true);
        host->setInstanceBypassed (1, true);
        // Proves that audio passes before the loss, so a failure further down can't come from a
        // device that never worked.
        ASSERT_EQ (device (*host).process ({ ramp (0.1f, 0.001f) })[0], ramp (0.1f, 0.001f));
        ChangeCounter changes (*host);
        auto& watch = host->getDeviceWatch();

        // Has to come before the loss is triggered; otherwise the first retry, due after 20 ms,
        // could reopen the device at once.
        if (c.goneUntilReplugged)
            deviceType->setPresent ("Eight", false);

        switch (c.loss)
        {
            case Loss::closedByDriver:
                device (*host).closeFromDriverThread();
                break;
            case Loss::errorReported:
                device (*host).reportErrorFromDriverThread ("device unplugged");
                break;
            case Loss::transfersFailed:
                device (*host).failTransfers ("No such device");
                break;
            // Nothing to trigger: the test simply stops asking for blocks until the 300 ms have
            // passed.
            case Loss::stalled:
                break;
        }

        // Waits for the change message as well as the watch's state, since listeners learn of the
        // stop through that message.
        ASSERT_TRUE (pumpMessagesUntil ([&]
                                        { return watch.isStopped() && changes.count > 0; }))
            << "the loss was not noticed";
        EXPECT_TRUE (watch.describeStop().startsWith (c.shown)) << watch.describeStop();
        // The input level must not go on showing the last block once audio has stopped.
        EXPECT_EQ (host->getInstanceProcessor (0)->inputPeak.load(), 0.0f);

        if (c.goneUntilReplugged)
        {
            // Several attempts fail meanwhile (the slow ones every 60 ms); the log keeps its one line,
            // and the assignments are not clamped to the empty channel lists of no device.
            pumpMessages (250);
            EXPECT_TRUE (watch.isStopped());
            EXPECT_EQ (host->getDeviceManager().getCurrentAudioDevice(), nullptr);
            EXPECT_TRUE (watch.getLastAttemptError().isNotEmpty());
            EXPECT_EQ (host->getInstance (1)->inputChannel, 3);
            EXPECT_EQ (host->getInstance (1)->outputChannel, 5);
            deviceType->setPresent ("Eight", true);
        }

        // A device that was never marked absent comes back through the retries alone; the others
        // can do so only after setPresent above.
        ASSERT_TRUE (pumpMessagesUntil ([&]
                                        { return ! watch.isStopped(); }))
            << "the device was not reopened";
        // One line for the whole outage, however many attempts to reopen failed in between.
        EXPECT_EQ (countLines (log, "[Quillmar] Audio stopped: "), 1) << log.text();
        EXPECT_TRUE (log.text().contains (c.logged)) << log.text();
        EXPECT_EQ (countLines (log, "[Quillmar] Audio is back: Test \"Eight\" runs again after "), 1) << log.text();

        // The same channels open and wired as before: input 3 reaches output 5, input 0 output 0.
        const auto setup = host->getDeviceManager().getAudioDeviceSetup();
        // From the right, "1001" is inputs 0 and 3, and "100001" is outputs 0 and 5.
        EXPECT_EQ (setup.inputChannels.toString (2), "1001");
        EXPECT_EQ (setup.outputChannels.toString (2), "100001");
        EXPECT_EQ (host->getInstance (1)->inputChannel, 3);
        EXPECT_EQ (host->getInstance (1)->outputChannel, 5);
        const auto x = ramp (0.3f, -0.002f), y = ramp (-0.1f, 0.003f);
        // The device is looked up again, because a reference taken before the loss may not be to
        // the one now open.
        const auto out = device (*host).process ({ x, {}, {}, y });
        EXPECT_EQ (out[0], x);
        EXPECT_EQ (out[5], y);
        EXPECT_TRUE (watch.describeStop().isEmpty());
    }
}

TEST_F (HostTest, ADeviceChosenWhileTheOldOneIsLostEndsTheRetries)
{
    LogCapture log;
    auto host = makeHost (nullptr);
    auto& watch = host->getDeviceWatch();
    // Keeps "Eight" from being reopened before the test has chosen another device.
    deviceType->setPresent ("Eight", false);
    device (*host).closeFromDriverThread();
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return watch.isStopped(); }));

    // The user picks "Two" in the settings panel; the host wires it and no longer reopens "Eight".
    auto setup = host->getDeviceManager().getAudioDeviceSetup();
    setup.inputDeviceName = setup.outputDeviceName = "Two";
    // With these flags the device manager selects default channels for "Two" itself instead of
    // using the channel sets in this setup.
    setup.useDefaultInputChannels = setup.useDefaultOutputChannels = true;
    ASSERT_EQ (host->getDeviceManager().setAudioDeviceSetup (setup, true), "");
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return ! watch.isStopped() && ! host->getGraph().getConnections().empty(); }));
    EXPECT_TRUE (log.text().contains ("[Quillmar] Audio is back: Test \"Two\" runs again after ")) << log.text();

    // 100 ms is longer than both the 20 ms and the 60 ms retry interval, so a retry still running
    // would have time to bring "Eight" back.
    deviceType->setPresent ("Eight", true);
    pumpMessages (100);
    EXPECT_EQ (host->getDeviceManager().getCurrentAudioDevice()->getName(), "Two");
    EXPECT_EQ (host->getInstanceProcessor (0)->getChannelName (true), "Small In 1");
}

TEST_F (HostTest, DevicesStoppedByTheHostOrWithoutChannelsAreNotLosses)
{
    LogCapture log;
    auto timing = testWatchTiming();
    // The stall check must be on here, or the quiet periods below would prove nothing.
    timing.stallMs = 300;
    auto host = makeHost (nullptr, defaultDevices(), "Eight", timing);
    auto& watch = host->getDeviceWatch();

    // A new set-up stops the old device on the message thread; closing it leaves no device to watch.
    auto setup = host->getDeviceManager().getAudioDeviceSetup();
    setup.bufferSize = 256;
    ASSERT_EQ (host->getDeviceManager().setAudioDeviceSetup (setup, true), "");
    // One block about every 15 ms keeps the gaps far below the 300 ms limit, so the restarted
    // device counts as running.
    for (int i = 0; i < 10; ++i)
    {
        device (*host).process ({});
        pumpMessages (15);
    }
    EXPECT_FALSE (watch.isStopped());
    host->getDeviceManager().closeAudioDevice();
    // Longer than the stall limit, so a watch still waiting for blocks from the closed device
    // would report it by now.
    pumpMessages (500);
    EXPECT_FALSE (watch.isStopped());

    // A device opened without any channel gets no blocks, and that is no stall.
    setup.inputChannels.clear();
    setup.outputChannels.clear();
    // Without this the device manager would open its default channels in spite of the empty sets.
    setup.useDefaultInputChannels = setup.useDefaultOutputChannels = false;
    // Without an instance there is no assignment for which the host would have to open channels
    // again.
    host->removeInstance (0);
    ASSERT_EQ (host->getDeviceManager().setAudioDeviceSetup (setup, true), "");
    pumpMessages (500);
    EXPECT_FALSE (watch.isStopped());
    // The log covers the whole test, so it also reveals a loss that was reported and recovered
    // from between two checks.
    EXPECT_FALSE (log.text().contains ("Audio stopped")) << log.text();
}
