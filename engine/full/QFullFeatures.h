#pragma once

#include "QMSpectrum.h"

namespace pse
{
/** The Full network's 1024 inputs from one DC-blocked frame: the real and imaginary parts of bins
    1 … 512, scaled so that quiet input is raised to a reference level. */
class QFullFeatures
{
public:
    static constexpr int inputBins = 512;

    void reset() noexcept { level = 0.0f; }

    /** Worker or audio thread. frame: frameLength samples (≥ 1024); levelDecay: per frame; spectrum:
        planned for N = frameLength and N/2 + 1 bins; output: 1024 floats. Never allocates. */
    void compute (const float* frame, int frameLength, float levelDecay, QMSpectrum& spectrum, float* output) noexcept;

    float getLevel() const noexcept { return level; }

private:
    float level = 0.0f;
};
} // namespace pse
