// Real-time blocks longer than a hop analysed on the audio thread (QMBlockAnalysis::inlineWhenLong): every
// result reaches the filters at its own boundary, the network's frame state passes between the worker and
// the audio thread in frame order, and a busy worker is never waited for.
#include "EngineTestSupport.h"
#include "QMEngineFactory.h"
#include "model/GoldenFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace pse;
using namespace qmtest;

namespace
{
/** A golden payload the tests run: Full, or Lite at its own 8 ms hop or at 4 ms (twice the boundaries, so
    blocks of 256 samples are long ones). */
struct GoldenNet
{
    QMModelKind model;
    float liteHopMs; // 0: the payload's own
    const char* name;
};
constexpr GoldenNet goldenNets[] = { { QMModelKind::lite, 0.0f, "Lite" },
                                     { QMModelKind::lite, 4.0f, "Lite at a 4 ms hop" },
                                     { QMModelKind::full, 0.0f, "Full" } };

/** An engine with the golden payload's network, so that frames carry state, prepared at 48 kHz. */
std::unique_ptr<QMDereverbEngine> goldenEngine (const GoldenNet& net, bool worker)
{
    std::unique_ptr<QMDereverbEngine> engine;
    if (net.model == QMModelKind::lite)
        engine = std::make_unique<QLiteDereverbEngine>();
    else
        engine = std::make_unique<QFullDereverbEngine>();
    engine->useWorkerThread = worker;
    const auto bytes = net.liteHopMs > 0.0f ? Golden::liteAtHop (net.liteHopMs)
                                            : Golden::payload (net.model == QMModelKind::lite ? "lite" : "full");
    EXPECT_TRUE (engine->loadModel (bytes.data(), bytes.size()));
    EXPECT_TRUE (engine->prepare (48000.0, 512));
    return engine;
}

template <class Visit>
auto withConcrete (QMDereverbEngine& engine, Visit&& visit)
{
    if (auto* lite = dynamic_cast<QLiteDereverbEngine*> (&engine))
        return visit (*lite);
    return visit (dynamic_cast<QFullDereverbEngine&> (engine));
}

bool isWorkerIdle (QMDereverbEngine& e)
{
    return withConcrete (e, [] (auto& c)
                         { return c.isWorkerIdle(); });
}
bool wasLastBlockInline (QMDereverbEngine& e)
{
    return withConcrete (e, [] (auto& c)
                         { return c.wasLastBlockInline(); });
}
int hopOf (QMDereverbEngine& e)
{
    return withConcrete (e, [] (auto& c)
                         { return c.getHopLength(); });
}

/** Speech-like input: two modulated partials over a little noise. */
std::vector<float> testSignal (int length)
{
    std::vector<float> x ((size_t) length);
    std::uint32_t seed = 12345;
    for (int i = 0; i < length; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        const float n = (float) (seed >> 8) / 16777216.0f - 0.5f;
        const float env = 0.5f + 0.5f * std::sin (0.0007f * (float) i);
        x[(size_t) i] = env * (0.3f * std::sin (0.031f * (float) i) + 0.1f * std::sin (0.17f * (float) i)) + 0.02f * n;
    }
    return x;
}

/** Runs the signal through the engine in blocks of the sizes given (cycled); before each block calls
    before (its size in samples). */
std::vector<float> render (QMDereverbEngine& engine, const std::vector<float>& input, const std::vector<int>& sizes, const std::function<void (int)>& before = {})
{
    auto out = input;
    int block = 0;
    for (size_t pos = 0; pos < out.size(); ++block)
    {
        const int n = std::min (sizes[(size_t) block % sizes.size()], (int) (out.size() - pos));
        if (before)
            before (n);
        engine.process (out.data() + pos, n);
        pos += (size_t) n;
    }
    return out;
}

size_t firstDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return i;
    return a.size();
}
} // namespace

TEST (BlockAnalysis, LongBlocksApplyEachResultAtItsOwnBoundary)
{
    // With a worker running, blocks longer than a hop give exactly what inline analysis at the frame's own
    // boundary gives (quillmar-render --timing inline), sample for sample, whatever the worker's timing.
    for (const auto& net : goldenNets)
    {
        for (int blockSize : { 385, 1024, 2048, 3000 })
        {
            const auto input = testSignal (blockSize * (3 * 48000 / blockSize)); // whole blocks only
            auto reference = goldenEngine (net, false);
            reference->setInlineTiming (QMInlineTiming::sameBoundary);
            ASSERT_GT (blockSize, hopOf (*reference));
            const auto expected = render (*reference, input, { blockSize });

            auto engine = goldenEngine (net, true);
            engine->blockAnalysis = QMBlockAnalysis::inlineWhenLong;
            const auto actual = render (*engine, input, { blockSize });
            EXPECT_TRUE (wasLastBlockInline (*engine));
            EXPECT_EQ (firstDifference (actual, expected), actual.size()) << net.name << ", blocks of " << blockSize;
            EXPECT_FALSE (engine->behind);
        }
    }
}

TEST (BlockAnalysis, SwitchingBlockSizesHandsTheFrameStateOverInOrder)
{
    // Block sizes change while audio runs: long blocks are analysed here, short ones (a hop or less) by
    // the worker. With the worker keeping up (it is waited for between blocks here, as real time gives it
    // a block's duration), the output equals inline analysis whose timing follows the blocks: results at
    // their own boundary in long blocks, one hop later in short ones. So no frame is lost, repeated or
    // analysed out of order, and the switches apply nothing stale. Nothing is allocated on the way.
    const auto input = testSignal (4 * 48000);
    const std::vector<int> sizes { 1024, 256, 256, 128, 2048, 64, 384, 385, 700, 100, 100, 4096, 1, 383, 1536 };

    for (const auto& net : goldenNets)
    {
        auto reference = goldenEngine (net, false);
        const int hop = hopOf (*reference);
        const auto expected = render (*reference, input, sizes, [&] (int n)
                                      { reference->setInlineTiming (n > hop ? QMInlineTiming::sameBoundary : QMInlineTiming::nextBoundary); });

        auto engine = goldenEngine (net, true);
        engine->blockAnalysis = QMBlockAnalysis::inlineWhenLong;
        long allocations = 0;
        int inlineBlocks = 0, workerBlocks = 0;
        bool armed = false;
        const auto actual = render (*engine, input, sizes, [&] (int)
                                    {
                                        if (armed)
                                        {
                                            allocations += AllocationTrap::disarm();
                                            (wasLastBlockInline (*engine) ? inlineBlocks : workerBlocks)++;
                                        }
                                        ASSERT_TRUE (waitFor ([&] { return isWorkerIdle (*engine); }));
                                        AllocationTrap::arm();
                                        armed = true; });
        allocations += AllocationTrap::disarm();

        EXPECT_EQ (firstDifference (actual, expected), actual.size()) << net.name;
        EXPECT_GT (inlineBlocks, 10);
        EXPECT_GT (workerBlocks, 10);
        EXPECT_EQ (engine->droppedFrames.load(), 0u);
        if (AllocationTrap::available())
            EXPECT_EQ (allocations, 0) << net.name;

        // A second run is the same, sample for sample.
        auto again = goldenEngine (net, true);
        again->blockAnalysis = QMBlockAnalysis::inlineWhenLong;
        const auto repeated = render (*again, input, sizes, [&] (int)
                                      { ASSERT_TRUE (waitFor ([&]
                                                              { return isWorkerIdle (*again); })); });
        EXPECT_EQ (firstDifference (repeated, actual), actual.size()) << net.name;
    }
}

TEST (BlockAnalysisConcurrency, InStepGivesTheOfflineTimingAndHandsOverInOrder)
{
    // In step on the audio thread (QMBlockAnalysis::inStep) from the first block: the very output of the
    // worker offline (awaitResults, quillmar-render --timing worker), sample for sample, without a wait;
    // and when the host's pace is known, the hand-over keeps every result in order: to the worker offline
    // (still that output), or to long blocks analysed at their own boundary (then the output of inline
    // analysis that switches from next-boundary to same-boundary timing at that block).
    struct Case
    {
        const char* name;
        std::vector<int> sizes;
        QMBlockAnalysis after; // from the block that starts at 1 s on
        bool offlineAfter;
    };
    const std::vector<Case> cases {
        { "in step throughout", { 64, 256, 512, 1024, 385, 128 }, QMBlockAnalysis::inStep, false },
        { "then offline", { 64, 256, 512, 1024, 385, 128 }, QMBlockAnalysis::inlineWhenLong, true },
        { "then real time, long blocks", { 385, 1024, 2048 }, QMBlockAnalysis::inlineWhenLong, false },
    };
    const auto input = testSignal (2 * 48000);
    for (const auto& net : goldenNets)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (c.name) + ", " + net.name);
            const bool sameAfter = ! c.offlineAfter && c.after == QMBlockAnalysis::inlineWhenLong;

            auto reference = goldenEngine (net, false);
            reference->setInlineTiming (QMInlineTiming::nextBoundary);
            size_t pos = 0;
            const auto expected = render (*reference, input, c.sizes, [&] (int n)
                                          {
                                              if (sameAfter && pos >= 48000)
                                                  reference->setInlineTiming (QMInlineTiming::sameBoundary);
                                              pos += (size_t) n; });
            if (! sameAfter)
            {
                auto offline = goldenEngine (net, true);
                offline->awaitResults = true;
                const auto worker = render (*offline, input, c.sizes);
                ASSERT_EQ (firstDifference (worker, expected), expected.size()) << "the worker offline";
            }

            auto engine = goldenEngine (net, true);
            pos = 0;
            const auto out = render (*engine, input, c.sizes, [&] (int n)
                                     {
                                         const bool decided = pos >= 48000;
                                         engine->blockAnalysis = decided ? c.after : QMBlockAnalysis::inStep;
                                         engine->awaitResults = decided && c.offlineAfter;
                                         pos += (size_t) n; });
            EXPECT_EQ (firstDifference (out, expected), expected.size());
        }
    }
}

TEST (BlockAnalysisConcurrency, ALongBlockDoesNotWaitForABusyWorker)
{
    // The worker is still analysing a frame from a short block: the long block that follows stays with the
    // worker, without waiting for it; once the worker is done, long blocks are analysed here again.
    ScriptedAnalyser analyser (lite::resultSize);
    QLiteDereverbEngine engine;
    engine.useWorkerThread = true;
    engine.setFrameAnalyser (&analyser);
    ASSERT_TRUE (engine.loadRowsForTesting (makeLiteRows ({ 48000 }), makeLiteScalars()));
    ASSERT_TRUE (engine.prepare (48000.0, 512));
    engine.blockAnalysis = QMBlockAnalysis::inlineWhenLong;
    const int hop = engine.getHopLength();
    const int warmUp = analyser.calls.load();

    std::vector<float> block (4 * (size_t) hop, 0.1f);
    analyser.hold();
    engine.process (block.data(), hop); // one boundary: a frame for the worker, which holds on to it
    ASSERT_TRUE (waitFor ([&]
                          { return analyser.entered.load() == warmUp + 1; }));

    std::atomic<bool> returned { false };
    std::thread audio ([&]
                       {
                           engine.process (block.data(), 4 * hop);
                           returned = true; });
    const bool returnedWhileHeld = waitFor ([&]
                                            { return returned.load(); });
    analyser.release();
    audio.join();
    ASSERT_TRUE (returnedWhileHeld) << "the audio thread waited for the worker";
    EXPECT_FALSE (engine.wasLastBlockInline());
    EXPECT_TRUE (engine.behind);

    ASSERT_TRUE (waitFor ([&]
                          { return engine.isWorkerIdle(); }));
    engine.process (block.data(), 4 * hop);
    EXPECT_TRUE (engine.wasLastBlockInline());
    EXPECT_FALSE (engine.behind);
    EXPECT_EQ (analyser.calls.load(), warmUp + 1 + 4 + 4) << "every frame analysed once";
}

TEST (BlockAnalysisConcurrency, WorkerAndAudioThreadTakeTurnsAtFullSpeed)
{
    // Far faster than real time, with block sizes alternating around the hop: the frame state passes back
    // and forth without waits and without races (ThreadSanitizer); every frame not dropped is analysed
    // exactly once and the output stays finite.
    const auto input = testSignal (2 * 48000);
    const std::vector<int> sizes { 64, 2048, 256, 1024, 128, 512, 384, 385 };
    for (const auto& net : goldenNets)
    {
        auto engine = goldenEngine (net, true);
        engine->blockAnalysis = QMBlockAnalysis::inlineWhenLong;
        const auto start = withConcrete (*engine, [] (auto& c)
                                         { return c.getFrameCounter(); });
        int boundaries = 0, sinceBoundary = 0;
        const int hop = hopOf (*engine);
        const auto out = render (*engine, input, sizes, [&] (int n)
                                 {
                                     boundaries += (sinceBoundary + n) / hop;
                                     sinceBoundary = (sinceBoundary + n) % hop; });
        for (auto x : out)
            ASSERT_TRUE (std::isfinite (x));

        ASSERT_TRUE (waitFor ([&]
                              { return isWorkerIdle (*engine); }));
        const auto analysed = withConcrete (*engine, [] (auto& c)
                                            { return c.getFrameCounter(); })
                              - start;
        EXPECT_EQ (analysed + engine->droppedFrames.load(), (std::uint64_t) boundaries) << net.name;
    }
}
