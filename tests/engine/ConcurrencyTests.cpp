// Two-thread behaviour: the worker hand-over under load and snapshot reads racing updates.
// These also run under ThreadSanitizer.
#include "EngineTestSupport.h"
#include "QMEngineFactory.h"

#include <gtest/gtest.h>

using namespace pse;
using namespace qmtest;

// The writer gives elements 1 onwards of each result one shared value, so a snapshot whose bands
// differ must have been put together from two updates.
TEST (Concurrency, SnapshotReadsNeverMixTwoUpdates)
{
    QLiteDereverbEngine engine;
    ASSERT_TRUE (engine.loadRowsForTesting (makeLiteRows ({ 48000 }), makeLiteScalars()));
    ASSERT_TRUE (engine.prepare (48000.0, 256));

    std::atomic<bool> done { false };
    std::thread writer ([&]
                        {
                            std::array<float, lite::resultSize> result {};
                            for (int i = 0; i < 200000; ++i)
                            {
                                // The value steps through 1000 levels from −0.4 upwards (i = 250
                                // gives −0.2), so neighbouring updates always differ and a mixed
                                // read shows.
                                result.fill (-0.4f + 0.8f * (float) (i % 1000) / 1000.0f);
                                result[0] = 0.0f;
                                engine.applyResult (result.data());
                            }
                            done = true;
                        });

    std::uint32_t last = 0;
    long reads = 0;
    // Both conditions must end: reading goes on for as long as the writer runs, and for at least
    // 1000 reads if it finishes early.
    while (! done.load() || reads < 1000)
    {
        float gains[24];
        const auto sequence = engine.readMaskSnapshot (gains);
        ASSERT_EQ (sequence % 2, 0u);
        // Equal is allowed, since two reads may fall between the same two updates.
        ASSERT_GE (sequence, last);
        last = sequence;
        for (int k = 1; k < 24; ++k)
            ASSERT_EQ (gains[k], gains[0]) << "a read mixed two updates";
        ++reads;
    }
    writer.join();
    float gains[24];
    // After the join the count is final. Each update moves it by 2, hence the even values above: 2
    // × 200000 + 2 = 400002.
    EXPECT_EQ (engine.readMaskSnapshot (gains), 2u * 200000u + 2u) << "prepare's warm-up wrote once";
}

TEST (Concurrency, WorkerHandOverUnderLoad)
{
    // The audio thread runs as fast as it can, far ahead of real time; the worker analyses what it can.
    // Results arrive in frame order, drops are counted and nothing races.
    for (const auto model : { QMModelKind::full, QMModelKind::lite })
    {
        std::unique_ptr<QMDereverbEngine> owner;
        ScriptedAnalyser analyser (getResultSize (model));
        analyser.stepIndex = 1;
        // Call n lowers element 1 by n × 0.0001 (call 500 gives −0.05). The check below expects
        // gains[0] never to fall as n grows, so an old result applied after a newer one would
        // show.
        analyser.perCallStep = -0.0001f;

        if (model == QMModelKind::lite)
        {
            // The row loaders take different arguments, so each engine is set up through its own
            // type before ownership moves to the base pointer.
            auto lite = std::make_unique<QLiteDereverbEngine>();
            lite->setFrameAnalyser (&analyser);
            ASSERT_TRUE (lite->loadRowsForTesting (makeLiteRows ({ 48000 }), makeLiteScalars()));
            owner = std::move (lite);
        }
        else
        {
            auto full = std::make_unique<QFullDereverbEngine>();
            full->setFrameAnalyser (&analyser);
            ASSERT_TRUE (full->loadRowsForTesting (makeFullRows ({ 48000 })));
            owner = std::move (full);
        }

        auto& engine = *owner;
        engine.useWorkerThread = true;
        ASSERT_TRUE (engine.prepare (48000.0, 64));

        constexpr int blocks = 6000; // two seconds of audio at 48 kHz
        std::vector<float> block (64);
        float previous = 0.0f;
        std::vector<float> gains ((size_t) engine.getNumMaskBands());
        for (int i = 0; i < blocks; ++i)
        {
            for (size_t j = 0; j < block.size(); ++j)
                block[j] = 0.1f * std::sin (0.01f * (float) (i * 64 + (int) j));
            engine.process (block.data(), (int) block.size());
            for (auto x : block)
                ASSERT_TRUE (std::isfinite (x));

            engine.readMaskSnapshot (gains.data());
            ASSERT_GE (gains[0] + 1e-6f, previous) << "results are applied in frame order";
            previous = gains[0];
            if (i % 100 == 0)
                std::this_thread::sleep_for (std::chrono::microseconds (300));
        }

        // One hop is 8 ms, 384 samples, so 6000 × 64 / 384 = 1000 boundaries, with at most one
        // frame to drop at each.
        const auto boundaries = blocks * 64 / 384;
        EXPECT_LE (engine.droppedFrames.load(), (std::uint64_t) boundaries);
        EXPECT_GT (analyser.calls.load(), 1);
        // The analyser is declared after owner and would be destroyed first, so the engine has to
        // go here, while its worker can still call it.
        owner.reset(); // joins the worker
    }
}
