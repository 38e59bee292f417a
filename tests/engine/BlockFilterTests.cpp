// filterBlock against filterSample: the same samples bit for bit, on both kernel paths, while band ramps
// start, run, end inside a block, and stay off.
#include "EngineTestSupport.h"

#include "QFullDereverbEngine.h"
#include "QMSimd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace pse;
using qmtest::makeFullRows;

namespace
{
constexpr int rate = 48000;

struct Hop
{
    bool applies; // a result arrives at the start of the hop (false: the worker was late)
    std::vector<int> runs; // filterBlock lengths within the hop
};
} // namespace

TEST (BlockFilters, FullBellWavefrontGivesTheSamplesOfThePerSampleChain)
{
    for (const bool vector : { false, true })
    {
        SCOPED_TRACE (vector ? "vector path" : "portable path");
        simd::setVectorPathsEnabled (vector);

        QFullDereverbEngine perSample, blocks;
        for (auto* e : { &perSample, &blocks })
        {
            ASSERT_TRUE (e->loadRowsForTesting (makeFullRows ({ rate })));
            ASSERT_TRUE (e->prepare (rate, 256));
        }
        const int hop = blocks.getHopLength();

        // Runs of 1, 3 and 4 samples cover the short paths; a late result lets a ramp end inside a run
        // and the next hop run without one; a hop in one run covers the longest wavefront.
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
        std::array<float, full::resultSize> result {};

        for (size_t h = 0; h < hops.size(); ++h)
        {
            if (hops[h].applies)
            {
                for (size_t k = 0; k < result.size(); ++k)
                    result[k] = -15.0f * (0.5f + 0.5f * std::sin (0.3f * (float) (k + 7 * h)));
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
                ASSERT_EQ (0, std::memcmp (x.data(), y.data(), x.size() * sizeof (float))) << "hop " << h << ", run of " << n;
            }
        }
    }
    simd::setVectorPathsEnabled (true);
}
