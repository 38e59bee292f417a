#pragma once

#include "QMSpectrum.h"
#include "model/QLiteModel.h"

#include <array>
#include <cstdint>
#include <vector>

namespace pse
{
/** The Lite network's 384 inputs from one frame: log filterbank energies, their change, the positive
    change, and three running means relative to the current energies. */
class QLiteFeatures
{
public:
    static constexpr int bands = lite::featureBands;

    /** Row selection (worker stopped): frame counts of the three running means (each ≥ 2), histories zeroed. */
    void configure (const std::array<int, lite::numMeans>& meanLengths);

    void reset() noexcept;

    /** Worker or audio thread. frame: row.frameLength samples; spectrum: planned for the row's N and K;
        t: frames analysed since reset; output: 384 floats. Never allocates. */
    void compute (const float* frame, const lite::Row& row, QMSpectrum& spectrum, std::uint64_t t, float* output) noexcept;

private:
    std::array<float, 3072> windowed {};
    std::array<float, 1537> power {};
    std::array<float, bands> previous {};
    std::array<int, lite::numMeans> lengths { 2, 2, 2 };
    std::array<std::vector<float>, lite::numMeans> histories;
    std::array<std::array<float, bands>, lite::numMeans> sums {};
};
} // namespace pse
