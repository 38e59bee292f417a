// filterBlock against filterSample while band ramps start, run, end inside a block, and stay off, on both
// kernel paths. The Full bell wavefront gives the same samples bit for bit; the Lite band lanes sum the
// band outputs in another order.
#include "EngineTestSupport.h"

#include "full/QFullDereverbEngine.h"
#include "lite/QLiteDereverbEngine.h"
#include "QMSimd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace pse;
using qmtest::makeFullRows;
using qmtest::makeLiteRows;
using qmtest::makeLiteScalars;

namespace
{
constexpr int rate = 48000;

struct Hop
{
    bool applies; // a result arrives at the start of the hop (false: the worker was late)
    std::vector<int> runs; // filterBlock lengths within the hop
};

/** tolerance 0: bit-identical. */
template <class Engine, class Load, class Result>
void compareBlocksWithSamples (Load&& load, Result&& makeResult, float tolerance)
{
    Engine perSample, blocks;
    for (auto* e : { &perSample, &blocks })
    {
        ASSERT_TRUE (load (*e));
        ASSERT_TRUE (e->prepare (rate, 256));
    }
    const int hop = blocks.getHopLength();

    // Runs of 1, 3 and 4 samples cover the short paths; a late result lets a ramp end inside a run and
    // the next hop run without one; a hop in one run covers the longest wavefront.
    const std::vector<Hop> hops = {
        { false, { hop } },
        { true, { hop } },
        { true, { 1, 3, 4, 100, hop - 108 } },
        { false, { 5, hop - 5 } },
        { true, { hop - 2, 1, 1 } },
        { true, { 17, 200, hop - 217 } },
        { false, { hop } },
        { true, { 31, 33, 64, hop - 128 } },
    };

    std::mt19937 gen (3);
    std::normal_distribution<float> noise (0.0f, 0.3f);
    std::array<float, Engine::resultSize> result {};

    for (size_t h = 0; h < hops.size(); ++h)
    {
        if (hops[h].applies)
        {
            makeResult (result, (int) h);
            perSample.applyResult (result.data());
            blocks.applyResult (result.data());
        }

        for (const auto n : hops[h].runs)
        {
            std::vector<float> x ((size_t) n), y;
            for (auto& v : x)
                v = noise (gen);
            y = x;

            for (auto& v : x)
                v = perSample.filterSample (v);
            blocks.filterBlock (y.data(), n);

            for (size_t i = 0; i < x.size(); ++i)
            {
                if (tolerance == 0.0f)
                    ASSERT_EQ (x[i], y[i]) << "hop " << h << ", run of " << n << ", sample " << i;
                else
                    ASSERT_NEAR (x[i], y[i], tolerance * (1.0f + std::abs (x[i]))) << "hop " << h << ", run of " << n << ", sample " << i;
            }
        }
    }
}
} // namespace

TEST (BlockFilters, BlocksGiveTheSamplesOfThePerSampleFilters)
{
    for (const bool vector : { false, true })
    {
        SCOPED_TRACE (vector ? "vector path" : "portable path");
        simd::setVectorPathsEnabled (vector);

        {
            SCOPED_TRACE ("Full");
            compareBlocksWithSamples<QFullDereverbEngine> ([] (auto& e)
                                                           { return e.loadRowsForTesting (makeFullRows ({ rate })); },
                                                           [] (auto& result, int h)
                                                           {
                                                               for (size_t k = 0; k < result.size(); ++k)
                                                                   result[k] = -15.0f * (0.5f + 0.5f * std::sin (0.3f * (float) (k + 7 * (size_t) h)));
                                                           },
                                                           0.0f);
        }
        {
            SCOPED_TRACE ("Lite");
            compareBlocksWithSamples<QLiteDereverbEngine> ([] (auto& e)
                                                           { return e.loadRowsForTesting (makeLiteRows ({ rate }), makeLiteScalars()); },
                                                           [] (auto& result, int h)
                                                           {
                                                               for (size_t k = 0; k < result.size(); ++k)
                                                                   result[k] = 0.4f * std::sin (0.7f * (float) (k + 5 * (size_t) h));
                                                           },
                                                           vector ? 1e-6f : 0.0f);
        }
    }
    simd::setVectorPathsEnabled (true);
}
