#pragma once

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <array>

namespace pse
{
/** The Full network's 1024 inputs from one DC-blocked frame: the real and imaginary parts of bins
    1 … 512, scaled so that quiet input is raised to a reference level. */
class QFullFeatures
{
public:
    static constexpr int inputBins = 512;

    void reset() noexcept { level = 0.0f; }

    /** Worker or audio thread. frame: frameLength samples (≥ 1024); levelDecay: per frame;
        output: 1024 floats. realPlan: the real-input transform of the same length, used instead of plan
        when given. Never allocates. */
    void compute (const float* frame, int frameLength, float levelDecay, kiss_fft_cfg plan, float* output, kiss_fftr_cfg realPlan = nullptr) noexcept;

    float getLevel() const noexcept { return level; }

private:
    std::array<kiss_fft_cpx, 3072> fftIn {}, fftOut {};
    float level = 0.0f;
};
} // namespace pse
