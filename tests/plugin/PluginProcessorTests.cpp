// The processor as the plugins present it: parameters, layouts with an engine per channel, the model
// parameter, state checks, the unsupported-rate notice, deterministic offline processing and teardown while
// a model change is pending or running.

#include "processor/ProcessorTestSupport.h"

#include "QMEngineFactory.h"
#include "QMPluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

using qmtest::FakeEngineFactory;

namespace
{
// Each side gets exactly one bus. A disabled set still adds a bus, one with zero channels, so the
// layout table below can ask about that case too.
juce::AudioProcessor::BusesLayout layoutOf (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    return layout;
}

// Builds a saved state by hand: the bypass byte at offset 0, the amount as a float at 1 to 4, the
// model as a little-endian int at 5 to 8, nine bytes in all. Nothing is clamped or checked, so the
// tests can also make blobs that have to be refused.
juce::MemoryBlock blob (std::uint8_t bypass, float amount, int model)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeByte ((char) bypass);
    out.writeFloat (amount);
    out.writeInt (model);
    // The stream lets the block grow beyond what was written; flushing trims it to the nine bytes
    // before the block is returned.
    out.flush();
    return block;
}

void expectDefaults (QMPluginProcessor& p)
{
    EXPECT_FALSE (p.isBypassed());
    EXPECT_FLOAT_EQ (p.getAmountParam().get(), 1.0f);
    EXPECT_EQ (p.getCurrentModel(), pse::QMModelKind::full);
    EXPECT_EQ (p.getModelParam().getIndex(), 0);
}

/** Gathers the log lines written while it is the current logger. */
struct CapturedLog : juce::Logger
{
    // The logger is global and JUCE does not own it, so the destructor has to unset it or later
    // log calls would reach a dead object. It resets to no logger, not to one that was set before.
    CapturedLog() { juce::Logger::setCurrentLogger (this); }
    ~CapturedLog() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& message) override { lines.add (message); }
    juce::StringArray lines;
};

/** A host's clock for processors paced with processInRealTime (seconds). */
double pacedSeconds = 0.0;
double pacedClock() noexcept { return pacedSeconds; }

/** Processes the buffer in blocks of the given size, as a real-time host at 48 kHz hands them: the
    processor's pace clock (set to pacedClock) advances one block's duration per block. */
void processInRealTime (QMPluginProcessor& p, juce::AudioBuffer<float>& audio, int blockSize)
{
    p.setPaceClock (&pacedClock);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < audio.getNumSamples(); pos += blockSize)
    {
        const int n = std::min (blockSize, audio.getNumSamples() - pos);
        juce::AudioBuffer<float> block (audio.getArrayOfWritePointers(), audio.getNumChannels(), pos, n);
        p.processBlock (block, midi);
        pacedSeconds += n / 48000.0;
    }
}

/** Processes the buffer in blocks of the given size. */
void processInBlocks (juce::AudioProcessor& p, juce::AudioBuffer<float>& audio, int blockSize)
{
    juce::MidiBuffer midi;
    for (int pos = 0; pos < audio.getNumSamples(); pos += blockSize)
    {
        const int n = std::min (blockSize, audio.getNumSamples() - pos);
        // This buffer refers to the samples of audio from pos on and copies nothing, so the
        // processor's output lands in place. The last block may be shorter: 48000 samples in
        // blocks of 4096 end with one of 2944.
        juce::AudioBuffer<float> block (audio.getArrayOfWritePointers(), audio.getNumChannels(), pos, n);
        p.processBlock (block, midi);
    }
}
} // namespace

//==============================================================================
TEST (PluginProcessor, ParametersDefaultsAndLayouts)
{
    FakeEngineFactory factory;
    QMPluginProcessor p (factory.get());

    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), 3);
    const char* ids[] = { "bypass", "isolation", "model" };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (dynamic_cast<juce::AudioProcessorParameterWithID*> (params[i])->getParameterID(), ids[i]);
    EXPECT_EQ (p.getModelParam().choices, juce::StringArray ({ "Full", "Lite" }));
    EXPECT_EQ (p.getModelParam().getCurrentValueAsText(), "Full");
    EXPECT_EQ (p.getBypassParameter(), params[0]);
    expectDefaults (p);

    const auto mono = juce::AudioChannelSet::mono(), stereo = juce::AudioChannelSet::stereo();
    // Equal input and output is not enough: 5.1 and disabled match on both sides and are still
    // refused.
    const struct
    {
        juce::AudioChannelSet in, out;
        bool supported;
    } layouts[] = { { mono, mono, true },
                    { stereo, stereo, true },
                    { mono, stereo, false },
                    { stereo, mono, false },
                    { juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), false },
                    { juce::AudioChannelSet::disabled(), juce::AudioChannelSet::disabled(), false } };
    for (const auto& l : layouts)
        EXPECT_EQ (p.isBusesLayoutSupported (layoutOf (l.in, l.out)), l.supported) << l.in.getDescription();
}

TEST (PluginProcessor, StereoHasAnEnginePerChannelThroughModelSwitches)
{
    FakeEngineFactory factory;
    QMPluginProcessor p (factory.get());
    ASSERT_TRUE (p.setBusesLayout (layoutOf (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo())));
    p.prepareToPlay (48000.0, 64);
    EXPECT_EQ (p.getNumEngines(), 2);
    ASSERT_EQ (factory.created.size(), 2u);

    // Each channel through its own engine: both scaled, and each engine called once per block.
    juce::AudioBuffer<float> audio (2, 64);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            audio.setSample (c, i, c == 0 ? 0.5f : -0.25f);
    juce::MidiBuffer midi;
    p.processBlock (audio, midi);
    EXPECT_FLOAT_EQ (audio.getSample (0, 10), 0.25f);
    EXPECT_FLOAT_EQ (audio.getSample (1, 10), -0.125f);
    EXPECT_EQ (factory.created[0]->processCalls.load(), 1);
    EXPECT_EQ (factory.created[1]->processCalls.load(), 1);

    // A model switch replaces both, prepared.
    ASSERT_TRUE (p.setModel (pse::QMModelKind::lite, true));
    ASSERT_EQ (factory.created.size(), 4u);
    for (size_t i = 2; i < 4; ++i)
    {
        EXPECT_EQ (factory.created[i]->model, pse::QMModelKind::lite);
        EXPECT_TRUE (factory.created[i]->prepared);
    }
    p.processBlock (audio, midi);
    EXPECT_EQ (factory.created[2]->processCalls.load(), 1);
    EXPECT_EQ (factory.created[3]->processCalls.load(), 1);

    // Back to mono: one engine, and only channel 0 is touched.
    ASSERT_TRUE (p.setBusesLayout (layoutOf (juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono())));
    p.prepareToPlay (48000.0, 64);
    EXPECT_EQ (p.getNumEngines(), 1);
    EXPECT_EQ (p.getLatencySamples(), 0);
}

TEST (PluginProcessor, ModelParameterAndModelStayTogether)
{
    FakeEngineFactory factory;
    QMPluginProcessor p (factory.get());
    p.prepareToPlay (48000.0, 64);

    // From the host on the message thread: at once.
    p.getModelParam() = 1;
    EXPECT_EQ (p.getCurrentModel(), pse::QMModelKind::lite);

    // From the host on another thread (automation): on the message thread, shortly after.
    std::thread ([&p] { p.getModelParam() = 0; }).join();
    EXPECT_EQ (p.getCurrentModel(), pse::QMModelKind::lite);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (p.getCurrentModel(), pse::QMModelKind::full);

    // Saved by the host right after it asked for a model from another thread: the state has that model.
    std::thread ([&p] { p.getModelParam() = 1; }).join();
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    ASSERT_EQ (saved.getSize(), 9u);
    EXPECT_EQ (saved[5], 1);

    // Switched by the editor: the parameter follows.
    ASSERT_TRUE (p.setModel (pse::QMModelKind::full, true));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (p.getModelParam().getIndex(), 0);
    ASSERT_TRUE (p.setModel (pse::QMModelKind::lite, true));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (p.getModelParam().getIndex(), 1);

    // A switch that fails leaves both on the previous model.
    factory.loadSucceeds = false;
    p.getModelParam() = 0;
    EXPECT_EQ (p.getCurrentModel(), pse::QMModelKind::lite);
    EXPECT_EQ (p.getModelParam().getIndex(), 1);
}

TEST (PluginProcessor, StateIsAValidBlobOrTheDefaults)
{
    FakeEngineFactory factory;
    QMPluginProcessor p (factory.get());

    const auto valid = blob (1, 0.6f, 1); // 0.6 is exactly half the range: it survives normalising
    p.setStateInformation (valid.getData(), (int) valid.getSize());
    EXPECT_TRUE (p.isBypassed());
    EXPECT_FLOAT_EQ (p.getAmountParam().get(), 0.6f);
    EXPECT_EQ (p.getCurrentModel(), pse::QMModelKind::lite);
    EXPECT_EQ (p.getModelParam().getIndex(), 1);

    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    EXPECT_EQ (saved, valid);

    const auto nine = [] (std::uint8_t bypass, float amount, int model) { return blob (bypass, amount, model); };
    auto truncated = valid;
    truncated.setSize (8);
    auto longer = valid;
    longer.append ("x", 1);
    juce::MemoryBlock garbage (9);
    std::memcpy (garbage.getData(), "\x7f\xff\x00\xe0\x41\x99\x99\x99\x99", 9);
    const juce::MemoryBlock bad[] = { {}, juce::MemoryBlock (4, true), truncated, longer, garbage,
                                      nine (2, 0.5f, 0), nine (1, std::nanf (""), 0), nine (1, INFINITY, 0),
                                      nine (1, -0.1f, 0), nine (1, 1.5f, 0), nine (1, 0.5f, 2), nine (1, 0.5f, -1) };
    for (const auto& b : bad)
    {
        p.setStateInformation (valid.getData(), (int) valid.getSize());
        ASSERT_TRUE (p.isBypassed());
        p.setStateInformation (b.getData(), (int) b.getSize());
        SCOPED_TRACE (b.toBase64Encoding());
        expectDefaults (p);
    }
    p.setStateInformation (valid.getData(), (int) valid.getSize());
    p.setStateInformation (nullptr, 9);
    expectDefaults (p);
}

TEST (PluginProcessor, UnsupportedRatePassesThroughAndSaysSo)
{
    QMPluginProcessor p (qmtest::goldenEngineFactory());

    // Installed after the processor is built, so the single line expected below comes from
    // prepareToPlay.
    CapturedLog log;
    p.prepareToPlay (22050.0, 64);
    ASSERT_EQ (log.lines.size(), 1);
    EXPECT_EQ (log.lines[0],
               "[Quillmar] Sample rate 22050 Hz is not supported by the model (supported: 32000, 44100, 48000, 88200, "
               "96000 Hz): audio passes through unchanged");
    EXPECT_EQ (QMPluginProcessor::describeUnsupportedRate (48000.0, {}),
               "[Quillmar] No model is loaded: audio passes through unchanged");

    auto input = qmtest::noise (4096, 0.3f, 3);
    auto output = input;
    for (int pos = 0; pos < 4096; pos += 64)
        qmtest::processMono (p, output.data() + pos, 64);
    // Compared exactly, without a tolerance: passing through means the samples are untouched.
    EXPECT_EQ (output, input);

    // A supported rate afterwards processes, and says nothing.
    p.prepareToPlay (48000.0, 64);
    // Still the one line from the unsupported rate; the list is not cleared in between.
    EXPECT_EQ (log.lines.size(), 1);
}

// Offline, the output is exactly that of an engine analysing inline with results one hop after their
// frame (what quillmar-render --timing worker runs), whatever the block size and the worker's timing.
TEST (PluginProcessor, OfflineOutputDoesNotDependOnTheWorker)
{
    constexpr int length = 48000;
    const auto input = qmtest::noise (length, 0.2f, 11);

    for (const auto model : { pse::QMModelKind::full, pse::QMModelKind::lite })
    {
        auto factory = qmtest::goldenEngineFactory();
        auto reference = input;
        {
            auto engine = factory (model);
            engine->useWorkerThread = false;
            engine->setInlineTiming (pse::QMInlineTiming::nextBoundary);
            ASSERT_TRUE (engine->prepare (48000.0, 256));
            for (int pos = 0; pos < length; pos += 256)
                engine->process (reference.data() + pos, std::min (256, length - pos));
        }
        ASSERT_NE (reference, input);

        for (int blockSize : { 1, 64, 4096 })
        {
            QMPluginProcessor p (factory);
            ASSERT_TRUE (p.setModel (model, false));
            p.setNonRealtime (true);
            p.prepareToPlay (48000.0, blockSize);

            juce::AudioBuffer<float> audio (1, length);
            audio.copyFrom (0, 0, input.data(), length);
            processInBlocks (p, audio, blockSize);

            double maxError = 0.0;
            for (int i = 0; i < length; ++i)
                maxError = std::max (maxError, (double) std::abs (audio.getSample (0, i) - reference[(size_t) i]));
            EXPECT_LE (maxError, 1e-5) << pse::getModelName (model) << ", block size " << blockSize;
        }
    }
}

//==============================================================================
// A host frees the instance from its own thread right after asking for a model change, while the message
// thread (here the test's main thread) makes it: before the change starts, while it builds the engines and
// after it; and from the message thread itself with a change still pending. Nothing may touch the freed
// instance (AddressSanitizer and ThreadSanitizer builds run this too).
TEST (PluginProcessor, FreedRightAfterAModelChange)
{
    // Engines that take a while to build, so that the switch is often under way when the host frees.
    const QMAudioProcessor::EngineFactory slowFactory = [] (pse::QMModelKind model)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (3));
        auto engine = std::make_unique<qmtest::FakeEngine> (model);
        engine->useWorkerThread = true;
        return std::unique_ptr<pse::QMDereverbEngine> (std::move (engine));
    };

    enum class Change { parameter, parameterTwice, state };
    const juce::MemoryBlock liteState = blob (0, 0.8f, 1);

    auto* mm = juce::MessageManager::getInstance();
    for (const auto change : { Change::parameter, Change::parameterTwice, Change::state })
    {
        std::atomic<bool> hostDone { false };
        std::thread host ([&]
                          {
            for (int i = 0; i < 20; ++i)
            {
                auto p = std::make_unique<QMPluginProcessor> (slowFactory);
                p->prepareToPlay (48000.0, 64);
                std::vector<float> block (64, 0.25f);
                qmtest::processMono (*p, block.data(), 64);

                if (change == Change::state)
                {
                    p->getModelParam() = 1; // pending on the message thread when the state comes
                    p->setStateInformation (liteState.getData(), (int) liteState.getSize());
                    p->getModelParam() = 0;
                }
                else
                {
                    p->getModelParam() = 1;
                    if (change == Change::parameterTwice)
                        p->getModelParam() = 0;
                }

                // Pending, building or done: a few milliseconds either side of the switch.
                std::this_thread::sleep_for (std::chrono::microseconds ((i % 5) * 1500));
                p.reset();
            }
            hostDone = true; });

        while (! hostDone)
            mm->runDispatchLoopUntil (1);
        host.join();
        mm->runDispatchLoopUntil (20);
    }

    // Freed on the message thread with a change from another thread still pending: it never runs.
    for (int i = 0; i < 20; ++i)
    {
        auto p = std::make_unique<QMPluginProcessor> (slowFactory);
        std::thread ([&p] { p->getModelParam() = 1; }).join();
        p.reset();
        mm->runDispatchLoopUntil (5);
    }
}

// A host that hands audio as fast as it can, never saying it is offline (a file renderer): after a second
// of audio the engines analyse in step, as when the host sets non-realtime; a new stream starts over.
TEST (PluginProcessor, FasterThanRealTimeIsOffline)
{
    FakeEngineFactory factory;
    QMPluginProcessor p (factory.get());
    CapturedLog log;
    p.prepareToPlay (48000.0, 512);

    std::vector<float> block (512, 0.1f);
    for (int i = 0; i < 90; ++i) // 0.96 s
        qmtest::processMono (p, block.data(), 512);
    EXPECT_FALSE (p.isRunningOffline());
    EXPECT_FALSE (factory.latest().awaitResults.load());

    for (int i = 0; i < 100; ++i)
        qmtest::processMono (p, block.data(), 512);
    EXPECT_TRUE (p.isRunningOffline());
    EXPECT_TRUE (factory.latest().awaitResults.load());
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_TRUE (log.lines.contains (QMPluginProcessor::fasterThanRealtimeMessage)) << log.lines.joinIntoString ("\n");

    p.prepareToPlay (48000.0, 512);
    EXPECT_FALSE (p.isRunningOffline());
    qmtest::processMono (p, block.data(), 512);
    EXPECT_FALSE (factory.latest().awaitResults.load());
}

TEST (PluginProcessor, RealTimeLongBlocksReachTheFiltersAtTheirOwnBoundary)
{
    // In real time a host block of several hops is analysed on the audio thread, so the output is the
    // renderer's inline timing (each result at its own boundary), not results a block late. The
    // application's processor keeps the worker.
    constexpr int length = 48 * 2048;
    const auto input = qmtest::noise (length, 0.2f, 5);
    auto factory = qmtest::goldenEngineFactory();
    EXPECT_EQ (QMAudioProcessor (pse::QMModelKind::full, factory).getBlockAnalysis(), pse::QMBlockAnalysis::worker);

    for (auto model : { pse::QMModelKind::full, pse::QMModelKind::lite })
    {
        for (int blockSize : { 1024, 2048 })
        {
            auto reference = input;
            {
                auto engine = factory (model);
                engine->useWorkerThread = false;
                engine->setInlineTiming (pse::QMInlineTiming::sameBoundary);
                ASSERT_TRUE (engine->prepare (48000.0, blockSize));
                for (int pos = 0; pos < length; pos += blockSize)
                    engine->process (reference.data() + pos, blockSize);
            }

            QMPluginProcessor p (factory);
            ASSERT_TRUE (p.setModel (model, false));
            p.prepareToPlay (48000.0, blockSize);
            juce::AudioBuffer<float> audio (1, length);
            audio.copyFrom (0, 0, input.data(), length);
            processInRealTime (p, audio, blockSize);
            EXPECT_FALSE (p.isRunningOffline());

            int firstDifference = length;
            for (int i = length - 1; i >= 0; --i)
                if (audio.getSample (0, i) != reference[(size_t) i])
                    firstDifference = i;
            EXPECT_EQ (firstDifference, length) << pse::getModelName (model) << ", blocks of " << blockSize;
        }
    }
}
