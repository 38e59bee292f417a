// Framing, hop timing, the frame queue and the result exchange, driven through scripted analysers.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace pse;
using namespace qmtest;

namespace
{
/** A Lite engine at 48 kHz (N 1536, H 384) whose frames go to the analyser. */
struct LiteFixture
{
    explicit LiteFixture (bool worker)
    {
        engine.useWorkerThread = worker;
        engine.setFrameAnalyser (&analyser);
        EXPECT_TRUE (engine.loadRowsForTesting (makeLiteRows ({ 48000 }), makeLiteScalars()));
        EXPECT_TRUE (engine.prepare (48000.0, 512));
        // The warm-up frame of prepare went through the analyser too.
        warmUpCalls = analyser.calls.load();
    }

    void run (int numSamples, float value = 0.0f)
    {
        std::vector<float> block ((size_t) numSamples, value);
        engine.process (block.data(), numSamples);
    }

    int hop() const { return engine.getHopLength(); }

    ScriptedAnalyser analyser { lite::resultSize };
    QLiteDereverbEngine engine;
    int warmUpCalls = 0;
};

std::vector<float> snapshotOf (const QMDereverbEngine& engine)
{
    std::vector<float> gains ((size_t) engine.getNumMaskBands());
    engine.readMaskSnapshot (gains.data());
    return gains;
}
} // namespace

TEST (Framing, BoundariesAndFramesInline)
{
    // Hop boundaries fall every H samples whatever the block sizes; a 3H block crosses three, a block
    // shorter than H none, and each frame holds the newest N samples in time order.
    LiteFixture f (false);
    const int h = f.hop();
    ASSERT_EQ (h, 384);
    ASSERT_EQ (f.warmUpCalls, 1);

    struct Case
    {
        int samples;
        int boundariesAfter;
    };
    const Case cases[] = { { 3 * h, 3 }, { h - 1, 3 }, { 1, 4 }, { 5, 4 }, { 2 * h - 5, 6 } };

    std::vector<float> input;
    for (const auto& c : cases)
    {
        std::vector<float> block ((size_t) c.samples);
        for (auto& x : block)
        {
            x = (float) (input.size() + 1) / 1024.0f; // distinct, exact, and within the input range
            input.push_back (x);
        }
        f.engine.process (block.data(), c.samples);
        EXPECT_EQ (f.analyser.calls.load() - f.warmUpCalls, c.boundariesAfter) << c.samples;
    }

    const auto frames = f.analyser.framesSeen();
    const int n = f.engine.getFrameLength();
    for (int k = 1; k <= 6; ++k)
    {
        const auto& frame = frames[(size_t) k];
        ASSERT_EQ ((int) frame.size(), n);
        for (int i = 0; i < n; ++i)
        {
            const int source = k * h - n + i; // index into input; before the start the ring holds zeros
            EXPECT_EQ (frame[(size_t) i], source >= 0 ? input[(size_t) source] : 0.0f) << "frame " << k << " sample " << i;
        }
    }
}

TEST (Framing, FullFramesAreDcBlockedWhileAudioKeepsTheConstant)
{
    QFullDereverbEngine engine;
    ScriptedAnalyser analyser (full::resultSize);
    engine.useWorkerThread = false;
    engine.setFrameAnalyser (&analyser);
    ASSERT_TRUE (engine.loadRowsForTesting (makeFullRows ({ 48000 }, 0.99f)));
    ASSERT_TRUE (engine.prepare (48000.0, 256));

    std::vector<float> block (4096, 0.5f);
    engine.process (block.data(), (int) block.size());

    // All results are zero, so every bell is at unity and the constant passes.
    for (auto x : block)
        EXPECT_NEAR (x, 0.5f, 1e-5f);

    const auto frames = analyser.framesSeen();
    ASSERT_GE (frames.size(), 10u);
    const auto& last = frames.back();
    // The blocker's output decays as R^n from 0.5.
    EXPECT_NEAR (last.back(), 0.5f * std::pow (0.99f, (float) (10 * 384 - 1)), 1e-6f);
    EXPECT_LT (std::abs (last.back()), std::abs (last.front()));
}

TEST (Framing, WorkerPathStampsBehindAndDrops)
{
    LiteFixture f (true);
    ASSERT_TRUE (f.engine.isUsingWorker());
    const int h = f.hop();

    // Results are tagged by call: band 0 of call c asks for a deviation of −0.01 c.
    f.analyser.stepIndex = 1;
    f.analyser.perCallStep = -0.01f;

    // The first frame reaches the worker, which is then held inside its analysis.
    f.analyser.hold();
    f.run (h);
    EXPECT_FALSE (f.engine.behind) << "nothing applied and nothing queued before: 0 < 0 is false";
    ASSERT_TRUE (waitFor ([&] { return f.analyser.entered.load() == f.warmUpCalls + 1; }));

    f.run (h);
    EXPECT_TRUE (f.engine.behind) << "frame 1 has no result yet";

    // The held frame keeps its slot: boundaries 1 … capacity fill the queue (15 at this row's 1536-sample
    // frames), each further one is dropped.
    const int capacity = f.engine.getFrameQueueCapacity();
    ASSERT_EQ (capacity, 15);
    f.run ((capacity - 2) * h);
    EXPECT_EQ (f.engine.droppedFrames.load(), 0u);
    for (int extra = 1; extra <= 3; ++extra)
    {
        f.run (h);
        EXPECT_EQ (f.engine.droppedFrames.load(), (std::uint64_t) extra);
        EXPECT_TRUE (f.engine.behind);
    }

    // Once released the worker works through the queued frames; only the newest result is applied, at
    // the next boundary, and ramps in over the following hop.
    f.analyser.release();
    ASSERT_TRUE (waitFor ([&] { return f.analyser.calls.load() == f.warmUpCalls + capacity; }));
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
    f.run (h);
    EXPECT_FALSE (f.engine.behind) << "the result of the last queued frame is in use";

    const auto gains = snapshotOf (f.engine);
    // Call index 15 (the warm-up was call 0): deviation −0.15 in band 0, so its gain is 1.15.
    EXPECT_FLOAT_EQ (gains[0], 1.15f);
    EXPECT_FLOAT_EQ (gains[1], 1.0f);
}

TEST (Framing, BehindCountsOnlyFramesOfEarlierBlocks)
{
    // A block of several hops queues a frame at each boundary, microseconds apart: the later boundaries
    // cannot have the results of the earlier ones, and a worker that has answered every frame of the
    // previous blocks is not behind. A held worker still is, from the next block on.
    LiteFixture f (true);
    ASSERT_TRUE (f.engine.isUsingWorker());
    const int h = f.hop();

    for (int block = 0; block < 4; ++block)
    {
        f.run (3 * h);
        EXPECT_FALSE (f.engine.behind) << "block " << block;
        ASSERT_TRUE (waitFor ([&] { return f.analyser.calls.load() == f.warmUpCalls + 3 * (block + 1); }));
        std::this_thread::sleep_for (std::chrono::milliseconds (2)); // the last result reaches its slot
    }

    f.analyser.hold();
    f.run (3 * h);
    EXPECT_FALSE (f.engine.behind) << "the frames of this block are the only ones unanswered";
    f.run (3 * h);
    EXPECT_TRUE (f.engine.behind) << "the held worker has not answered the previous block";
    f.analyser.release();
}

TEST (Framing, AHostBlockOf2048SamplesQueuesAllItsFramesAtEveryRow)
{
    // The worker still analyses the frame of the block before when a host block of 2048 samples (a PipeWire
    // or JACK quantum) brings all its frames at once. At every row, at an 8 ms and at a 4 ms hop, they all
    // wait for the worker and none is dropped: at 48 kHz and 4 ms that is 10 frames, at 32 kHz 16, where a
    // queue of 8 slots held 7.
    for (const float hopMs : { 8.0f, 4.0f })
    {
        for (const int rate : { 32000, 44100, 48000, 88200, 96000 })
        {
            SCOPED_TRACE (std::to_string (rate) + " Hz, " + std::to_string ((int) hopMs) + " ms");
            ScriptedAnalyser analyser (lite::resultSize);
            QLiteDereverbEngine engine;
            engine.useWorkerThread = true;
            engine.setFrameAnalyser (&analyser);
            ASSERT_TRUE (engine.loadRowsForTesting (makeLiteRows ({ 32000, 44100, 48000, 88200, 96000 }, hopMs), makeLiteScalars (hopMs)));
            ASSERT_TRUE (engine.prepare ((double) rate, 2048));
            const int hop = engine.getHopLength();
            const int warmUp = analyser.calls.load();

            std::vector<float> block (2048, 0.1f);
            analyser.hold();
            engine.process (block.data(), hop);
            ASSERT_TRUE (waitFor ([&]
                                  { return analyser.entered.load() == warmUp + 1; }));
            engine.process (block.data(), 2048);
            EXPECT_EQ (engine.droppedFrames.load(), 0u);

            analyser.release();
            ASSERT_TRUE (waitFor ([&]
                                  { return engine.isWorkerIdle(); }));
            EXPECT_EQ (analyser.calls.load(), warmUp + 1 + 2048 / hop);
        }
    }
}

TEST (Framing, ResultsReachTheFiltersOneHopAfterTheirFrameInDeferredTiming)
{
    // Deferred inline timing applies the result of boundary k at boundary k + 1, like a punctual worker.
    for (auto timing : { QMInlineTiming::sameBoundary, QMInlineTiming::nextBoundary })
    {
        LiteFixture f (false);
        f.engine.setInlineTiming (timing);
        f.analyser.stepIndex = 1;
        f.analyser.perCallStep = -0.01f;
        const int h = f.hop();

        f.run (h);
        const auto first = snapshotOf (f.engine)[0];
        f.run (h);
        const auto second = snapshotOf (f.engine)[0];

        if (timing == QMInlineTiming::sameBoundary)
        {
            EXPECT_FLOAT_EQ (first, 1.01f);
            EXPECT_FLOAT_EQ (second, 1.02f);
        }
        else
        {
            EXPECT_FLOAT_EQ (first, 1.0f) << "the warm-up result, no frame result yet";
            EXPECT_FLOAT_EQ (second, 1.01f);
        }
    }
}

TEST (Framing, ProcessAllocatesNothing)
{
    if (! AllocationTrap::available())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    // The real analysis path: features, and the network once weights are loaded.
    for (bool worker : { false, true })
    {
        QLiteDereverbEngine liteEngine;
        liteEngine.useWorkerThread = worker;
        ASSERT_TRUE (liteEngine.loadRowsForTesting (makeLiteRows ({ 48000 }), makeLiteScalars()));
        ASSERT_TRUE (liteEngine.prepare (48000.0, 512));
        QFullDereverbEngine fullEngine;
        fullEngine.useWorkerThread = worker;
        ASSERT_TRUE (fullEngine.loadRowsForTesting (makeFullRows ({ 48000 })));
        ASSERT_TRUE (fullEngine.prepare (48000.0, 512));

        std::vector<float> block (4000);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = 0.3f * std::sin (0.05f * (float) i);

        AllocationTrap::arm();
        for (int i = 0; i < 8; ++i)
        {
            liteEngine.process (block.data(), (int) block.size());
            fullEngine.process (block.data(), (int) block.size());
        }
        EXPECT_EQ (AllocationTrap::disarm(), 0) << (worker ? "worker path" : "inline path");
    }
}
