/*
 * Turns one audio frame into the network's inputs: log band energies, their change since the
 * previous frame, and running means relative to the present. compute carries previous, histories
 * and sums from frame to frame, so frames must come in order, with t rising by one from 0 after a
 * reset.
 */
#include "lite/QLiteFeatures.h"
#include "QMSimd.h"

#include <algorithm>
#include <cmath>

namespace pse
{
void QLiteFeatures::configure (const std::array<int, lite::numMeans>& meanLengths)
{
    for (size_t j = 0; j < histories.size(); ++j)
    {
        lengths[j] = std::max (2, meanLengths[j]);
        histories[j].assign ((size_t) lengths[j] * bands, 0.0f);
    }
    reset();
}

void QLiteFeatures::reset() noexcept
{
    previous.fill (0.0f);
    for (auto& h : histories)
        std::fill (h.begin(), h.end(), 0.0f);
    for (auto& s : sums)
        s.fill (0.0f);
}

void QLiteFeatures::compute (const float* frame, const lite::Row& row, QMSpectrum& spectrum, std::uint64_t t, float* output) noexcept
{
    // The work arrays limit a row to 3072 samples and 1537 bins.
    const auto n = (size_t) row.frameLength;
    const auto k = (size_t) row.bins;

    for (size_t i = 0; i < n; ++i)
        windowed[i] = row.window[i] * frame[i];

    const auto* bins = spectrum.transform (windowed.data());
    for (size_t i = 0; i < k; ++i)
        power[i] = bins[i].r * bins[i].r + bins[i].i * bins[i].i;

    std::array<float, bands> logEnergy;
    simd::matrixVector (row.filterbank.data(), power.data(), logEnergy.data(), bands, (int) k);
    simd::log1p (logEnergy.data(), bands);

    for (size_t b = 0; b < bands; ++b)
    {
        const auto delta = logEnergy[b] - previous[b];
        output[b] = logEnergy[b];
        output[bands + b] = delta;
        output[2 * bands + b] = std::max (0.0f, delta);
    }

    for (size_t j = 0; j < lite::numMeans; ++j)
    {
        const auto length = (std::uint64_t) lengths[j];
        float* slot = histories[j].data() + (size_t) (t % length) * bands;

        for (size_t b = 0; b < bands; ++b)
        {
            // The slot still holds the energy from length frames ago, so it must be subtracted
            // before it is overwritten. With length 4 and t = 5, slot 1 gives up frame 1 and the
            // sum covers frames 2 to 5. Zeros stand in for frames before the reset.
            sums[j][b] = sums[j][b] + logEnergy[b] - slot[b];
            slot[b] = logEnergy[b];
            output[(3 + j) * bands + b] = sums[j][b] / (float) lengths[j] - logEnergy[b];
        }
    }

    previous = logEnergy;
}
} // namespace pse
