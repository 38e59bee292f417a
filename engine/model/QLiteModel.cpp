/*
 * Converts the durations in a Lite payload's scalars into whole frame counts for one rate and hop.
 */
#include "QLiteModel.h"

#include <algorithm>
#include <cmath>

namespace pse::lite
{
int framesFromMilliseconds (double ms, int rate, int hop, int minimum) noexcept
{
    // 30 ms at 48000 Hz with hop 384 is 3.75 hops, so 4 frames. The 1.0e9 cap keeps the cast to
    // int in range.
    const auto frames = std::nearbyint (ms * (double) rate * (0.001 / (double) hop));
    return (int) std::max ((double) minimum, std::min (frames, 1.0e9));
}

DerivedCounts deriveCounts (const Scalars& scalars, int rate, int hop) noexcept
{
    DerivedCounts counts;
    for (int i = 0; i < numBlocks; ++i)
        counts.dilations[(size_t) i] = std::min (framesFromMilliseconds (scalars.blockSpanMs (i), rate, hop, 1), maxDilationFrames);
    for (int j = 0; j < numMeans; ++j)
        counts.meanLengths[(size_t) j] = std::min (framesFromMilliseconds (scalars.meanDurationMs (j), rate, hop, 2), maxMeanFrames);
    counts.warmUpFrames = framesFromMilliseconds (scalars.warmUpMs(), rate, hop, 0);
    return counts;
}
} // namespace pse::lite
