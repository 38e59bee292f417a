#include "ProcessorTestSupport.h"

#include "engine/model/GoldenFixtures.h"

#include "QMEngineFactory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using qmtest::processMono;

namespace
{
/** Counting input runs 1, 2, … counterWrap, 1, 2, …, exact in float. */
constexpr float counterWrap = 1000000.0f;

/** Runs blocks on its own thread, as the audio device would, until stopped. Block values are the
    counting input unless noise is asked for. */
class AudioThread
{
public:
    /** paced: rests half a millisecond after each block, as a device's thread waits for its next period;
        without it the thread processes back to back. */
    AudioThread (QMAudioProcessor& p, int blockSize, bool useNoise, bool paced = false)
        : processor (p), size (blockSize), noise (useNoise), pace (paced)
    {
        thread = std::thread ([this]
                              { run(); });
    }

    ~AudioThread() { stop(); }

    void stop()
    {
        running.store (false);
        if (thread.joinable())
            thread.join();
    }

    /** Blocks completed so far, how many of them came out exactly as they went in, and how many did not. */
    std::atomic<int> blocks { 0 }, unchangedBlocks { 0 }, changedBlocks { 0 };
    std::atomic<bool> sawNonFinite { false };

    /** Waits until the given number of further blocks have completed; false after 20 s. */
    bool waitForBlocks (int count)
    {
        const int target = blocks.load() + count;
        return waitUntil ([&]
                          { return blocks.load() >= target; });
    }

    /** Waits until at least one block has come out changed; false after 20 s. (A count of its own: the
        other two are raised one after the other, so comparing them can catch the moment between.) */
    bool waitForChangedBlock()
    {
        return waitUntil ([this]
                          { return changedBlocks.load() > 0; });
    }

private:
    /** Polls every millisecond until done() holds; false after 20 s. */
    template <typename Done>
    static bool waitUntil (Done done)
    {
        for (int i = 0; i < 20000 && ! done(); ++i)
            juce::Thread::sleep (1);
        return done();
    }

    void run()
    {
        const auto source = qmtest::noise (48000, 0.3f, 11);
        std::vector<float> block ((size_t) size), input ((size_t) size);
        std::size_t noisePos = 0;
        float counter = 0.0f;

        while (running.load())
        {
            for (auto& s : input)
            {
                if (noise)
                {
                    s = source[noisePos];
                    noisePos = (noisePos + 1) % source.size();
                }
                else
                {
                    s = counter = (counter >= counterWrap ? 1.0f : counter + 1.0f);
                }
            }
            block = input;
            processMono (processor, block.data(), size);

            for (const float s : block)
                if (! std::isfinite (s))
                    sawNonFinite.store (true);
            if (block == input)
                unchangedBlocks.fetch_add (1);
            else
                changedBlocks.fetch_add (1);
            blocks.fetch_add (1);
            if (pace)
                std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    }

    QMAudioProcessor& processor;
    const int size;
    const bool noise, pace;
    std::atomic<bool> running { true };
    std::thread thread;
};
} // namespace

TEST (ProcessorConcurrency, AudioKeepsFlowingWhileNewEngineIsBuilt)
{
    // The second engine's creation blocks until the test lets it go, so any wait of the audio
    // thread on the model switch would stop the blocks.
    juce::WaitableEvent factoryEntered, releaseFactory;
    std::atomic<int> made { 0 };
    QMAudioProcessor::EngineFactory factory = [&] (pse::QMModelKind model)
    {
        auto engine = std::make_unique<qmtest::FakeEngine> (model);
        if (made.fetch_add (1) > 0)
        {
            engine->gain = 0.25f;
            factoryEntered.signal();
            releaseFactory.wait (-1);
        }
        return std::unique_ptr<pse::QMDereverbEngine> (std::move (engine));
    };

    QMAudioProcessor processor (pse::QMModelKind::full, factory);
    processor.prepareToPlay (48000.0, 64);
    AudioThread audio (processor, 64, false);
    ASSERT_TRUE (audio.waitForBlocks (10));
    EXPECT_EQ (audio.unchangedBlocks.load(), 0);

    std::atomic<bool> switched { false };
    std::thread messageThread ([&]
                               { switched.store (processor.setModel (pse::QMModelKind::lite, true)); });
    ASSERT_TRUE (factoryEntered.wait (20000));

    // Blocks keep coming while the switch is held inside engine creation, and they pass through.
    const int unchangedBefore = audio.unchangedBlocks.load();
    EXPECT_TRUE (audio.waitForBlocks (200));
    EXPECT_GE (audio.unchangedBlocks.load() - unchangedBefore, 199);

    releaseFactory.signal();
    messageThread.join();
    EXPECT_TRUE (switched.load());
    EXPECT_EQ (processor.getCurrentModel(), pse::QMModelKind::lite);

    ASSERT_TRUE (audio.waitForBlocks (10));
    audio.stop();
    EXPECT_FALSE (audio.sawNonFinite.load());

    // The new engine (gain 0.25) now processes: the last block's output peak is a quarter of its input.
    EXPECT_FLOAT_EQ (processor.outputPeak.load(), 0.25f * processor.inputPeak.load());
}

TEST (ProcessorConcurrency, HistoryReadsAreConsistentWhileAudioRuns)
{
    qmtest::FakeEngineFactory factory;
    QMAudioProcessor processor (pse::QMModelKind::full, factory.get());
    processor.prepareToPlay (48000.0, 100);
    // Paced as a device is: a writer that never rests would leave a reader copying 2048 values (slowly,
    // under ThreadSanitizer) no moment between two updates, and the loop below would never end.
    AudioThread audio (processor, 100, false, true);

    // Each sample is one more than the one before it; a torn copy would break the run.
    std::vector<float> h (QMAudioProcessor::inputHistorySize);
    int checked = 0;
    for (int reads = 0; reads < 3000 || audio.blocks.load() < 100; ++reads)
    {
        processor.readInputHistory (h.data());
        for (std::size_t i = 1; i < h.size(); ++i)
        {
            if (h[i - 1] == 0.0f)
                continue;
            ASSERT_EQ (h[i], h[i - 1] == counterWrap ? 1.0f : h[i - 1] + 1.0f) << "read " << reads << " index " << i;
        }
        ++checked;
    }
    audio.stop();
    EXPECT_GT (checked, 0);
    EXPECT_EQ (audio.unchangedBlocks.load(), 0);
}

TEST (ProcessorConcurrency, ModelSwitchesWhileRealEnginesRun)
{
    // Real engines with their worker threads, switched back and forth under a running audio thread,
    // while the user interface polls everything it reads.
    const auto litePayload = std::make_shared<std::vector<std::uint8_t>> (qmtest::Golden::payload ("lite"));
    const auto fullPayload = std::make_shared<std::vector<std::uint8_t>> (qmtest::Golden::payload ("full"));
    QMAudioProcessor::EngineFactory factory = [litePayload, fullPayload] (pse::QMModelKind model)
    {
        auto engine = pse::createEngine (model);
        const auto& bytes = model == pse::QMModelKind::lite ? *litePayload : *fullPayload;
        if (engine->loadModel (bytes.data(), bytes.size()))
            engine->reset();
        return engine;
    };

    QMAudioProcessor processor (pse::QMModelKind::full, factory);
    processor.prepareToPlay (48000.0, 256);
    AudioThread audio (processor, 256, true);
    ASSERT_TRUE (audio.waitForBlocks (20));

    std::vector<float> history (QMAudioProcessor::inputHistorySize), mask (pse::maxMaskBands);
    for (int i = 0; i < 8; ++i)
    {
        const auto model = (i % 2 == 0) ? pse::QMModelKind::lite : pse::QMModelKind::full;
        ASSERT_TRUE (processor.setModel (model, true)) << i;
        EXPECT_EQ (processor.getCurrentModel(), model);
        EXPECT_EQ (processor.getNumMaskBands(), model == pse::QMModelKind::lite ? 24 : 128);

        const int blocksBefore = audio.blocks.load();
        while (audio.blocks.load() < blocksBefore + 10)
        {
            processor.readMaskSnapshot (mask.data());
            processor.readInputHistory (history.data());
            (void) processor.getDroppedFrameCount();
            (void) processor.isEngineBehind();
            (void) processor.inputPeak.load (std::memory_order_relaxed);
            juce::MemoryBlock state;
            processor.getStateInformation (state);
        }
    }

    // A device restart at another rate under the running audio thread.
    processor.prepareToPlay (44100.0, 256);
    ASSERT_TRUE (audio.waitForBlocks (20));

    // The engines really process. The audio thread runs far faster than real time, so on a loaded
    // machine the workers' results can miss every hop for a while (those blocks pass unchanged).
    EXPECT_TRUE (audio.waitForChangedBlock());
    audio.stop();
    EXPECT_FALSE (audio.sawNonFinite.load());
}
