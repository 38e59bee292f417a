// Engine states: load, prepare with row selection, reset, pass-through when not prepared, worker fallback.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

using namespace pse;
using namespace qmtest;

namespace
{
// Two sines whose sum stays within ±0.35, below full scale. The signal is the same on each call,
// so outputs can be compared exactly.
std::vector<float> testSignal (int n)
{
    std::vector<float> x ((size_t) n);
    for (int i = 0; i < n; ++i)
        x[(size_t) i] = 0.25f * std::sin (0.013f * (float) i) + 0.1f * std::sin (0.31f * (float) i);
    return x;
}
} // namespace

// A rate matches a row when it is within about 0.01 Hz: 48000.0099 is accepted and 48000.0101 is
// not. Nothing is rounded to the nearest row.
TEST (Lifecycle, RateSelection)
{
    QLiteDereverbEngine engine;
    ASSERT_TRUE (engine.loadRowsForTesting (makeLiteRows ({ 44100, 48000 }), makeLiteScalars()));

    struct Case
    {
        double rate;
        bool prepares, supported;
    };
    const Case cases[] = {
        { 48000.0, true, true },   { 48000.004, true, true },  { 47999.995, true, true },
        { 48000.0099, true, true }, { 48000.0101, false, false }, { 48000.5, false, false },
        { 44100.0, true, true },    { 22050.0, false, false },    { 96000.0, false, false },
    };
    // One engine goes through the cases in order, so a refused rate after an accepted one also
    // shows that a failed prepare clears the prepared state.
    for (const auto& c : cases)
    {
        EXPECT_EQ (engine.prepare (c.rate, 512), c.prepares) << c.rate;
        EXPECT_EQ (engine.isPrepared(), c.prepares) << c.rate;
        EXPECT_EQ (engine.supportsSampleRate (c.rate), c.supported) << c.rate;
    }

    ASSERT_TRUE (engine.prepare (44100.0, 512));
    // The lengths are rounded to whole samples: 32 ms at 44100 Hz is 1411.2, giving 1411, and 8 ms
    // is 352.8, giving 353.
    EXPECT_EQ (engine.getFrameLength(), 1411);
    EXPECT_EQ (engine.getHopLength(), 353);
    EXPECT_EQ (engine.getLatencySamples(), 0);
}

// In each state short of a successful prepare, process must leave the block exactly as it came, so
// the comparisons allow no tolerance.
TEST (Lifecycle, PassThroughUntilPrepared)
{
    const auto input = testSignal (5000);

    QLiteDereverbEngine lite;
    QFullDereverbEngine full;
    std::vector<QMDereverbEngine*> engines { &lite, &full };
    for (auto* engine : engines)
    {
        auto block = input;
        engine->process (block.data(), (int) block.size());
        EXPECT_EQ (block, input) << "empty engine";
        EXPECT_FALSE (engine->isModelLoaded());
    }

    // A payload without a 48000 Hz row is refused even though the engine could run at 44.1 kHz.
    EXPECT_FALSE (lite.loadRowsForTesting (makeLiteRows ({ 44100 }), makeLiteScalars()));
    EXPECT_FALSE (full.loadRowsForTesting (makeFullRows ({ 44100 })));
    EXPECT_FALSE (lite.isModelLoaded());

    ASSERT_TRUE (lite.loadRowsForTesting (makeLiteRows ({ 48000 }), makeLiteScalars()));
    ASSERT_TRUE (full.loadRowsForTesting (makeFullRows ({ 48000 })));
    // The same block is processed again after the failed prepare, so a change made by either call
    // would show in the last comparison.
    for (auto* engine : engines)
    {
        auto block = input;
        engine->process (block.data(), (int) block.size());
        EXPECT_EQ (block, input) << "loaded but not prepared";
        EXPECT_FALSE (engine->prepare (32000.0, 512));
        engine->process (block.data(), (int) block.size());
        EXPECT_EQ (block, input) << "prepare failed";
    }
}

// Order matters here: audio runs first so that there is state to clear, then reset is checked, and
// only then the second load, which takes the prepared state away.
TEST (Lifecycle, LoadStopsTheWorkerAndResetClearsState)
{
    QLiteDereverbEngine engine;
    engine.useWorkerThread = true;
    ScriptedAnalyser analyser (lite::resultSize);
    // Entry 0 is the broadband part, so entry 3 belongs to band 2. Its gain becomes 1 − 0 − (−0.2)
    // = 1.2.
    analyser.result[3] = -0.2f;
    engine.setFrameAnalyser (&analyser);
    ASSERT_TRUE (engine.loadRowsForTesting (makeLiteRows ({ 48000 }), makeLiteScalars()));
    ASSERT_TRUE (engine.prepare (48000.0, 512));
    EXPECT_TRUE (engine.isWorkerRunning());

    auto block = testSignal (48000);
    for (int i = 0; i < 48; ++i)
    {
        // The short pause after each block gives the worker time to answer. Without it the loop
        // could finish before any result had been applied and the snapshot would still be neutral.
        engine.process (block.data() + i * 1000, 1000);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    float gains[24];
    EXPECT_GT (engine.readMaskSnapshot (gains), 0u);
    EXPECT_FLOAT_EQ (gains[2], 1.2f);

    // The engine is not prepared again after reset, so the neutral gains and the zero counters
    // come from reset alone.
    engine.reset();
    EXPECT_EQ (engine.readMaskSnapshot (gains), 0u);
    for (auto g : gains)
        EXPECT_EQ (g, 1.0f);
    EXPECT_EQ (engine.droppedFrames.load(), 0u);
    EXPECT_FALSE (engine.behind);
    EXPECT_EQ (engine.getFrameCounter(), 0u);

    // Loading again stops the worker and clears prepared: blocks pass through until the next prepare.
    ASSERT_TRUE (engine.loadRowsForTesting (makeLiteRows ({ 48000 }), makeLiteScalars()));
    EXPECT_FALSE (engine.isWorkerRunning());
    EXPECT_FALSE (engine.isPrepared());
    const auto input = testSignal (2000);
    auto copy = input;
    engine.process (copy.data(), (int) copy.size());
    EXPECT_EQ (copy, input);
}

// A worker that cannot start must not make prepare fail: the engine stays usable and analyses
// inside process instead.
TEST (Lifecycle, FallsBackToInlineAnalysisWithoutAThread)
{
    QFullDereverbEngine engine;
    engine.useWorkerThread = true;
    ScriptedAnalyser analyser (full::resultSize);
    analyser.result.assign (128, -6.0f);
    engine.setFrameAnalyser (&analyser);
    ASSERT_TRUE (engine.loadRowsForTesting (makeFullRows ({ 48000 })));

    // The forced failure holds for one start only, which is why the second prepare below gets its
    // worker.
    engine.failNextWorkerStartForTesting();
    ASSERT_TRUE (engine.prepare (48000.0, 512));
    EXPECT_FALSE (engine.isWorkerRunning());
    EXPECT_FALSE (engine.isUsingWorker());

    // Four hops of 384 samples give four boundaries. The call count is compared without
    // subtracting a warm-up, so prepare must not have called the analyser on this engine.
    auto block = testSignal (4 * 384);
    engine.process (block.data(), (int) block.size());
    EXPECT_EQ (analyser.calls.load(), 4) << "analysed inline at each boundary";
    EXPECT_EQ (engine.droppedFrames.load(), 0u);

    // The next prepare tries the thread again.
    ASSERT_TRUE (engine.prepare (48000.0, 512));
    EXPECT_TRUE (engine.isUsingWorker());
}
