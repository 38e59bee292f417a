#pragma once

#include "QMSeqlock.h"
#include "model/QLiteModel.h"

#include <array>
#include <cstdint>

namespace pse
{
/** The Lite band filters: 24 band-pass biquads in parallel; the output is the input minus the broadband
    signal and the 24 band signals, each weighted by its gain. A result sets new gain targets, reached by
    linear ramps over the following hop, and the mask snapshot. Audio thread (configure and reset while
    no worker runs). */
class QLiteFilterBank
{
public:
    /** Row selection: b0, b1, b2, a1, a2 of each band's biquad (a0 = 1). */
    void configure (const std::array<float, lite::maskBands * 5>& biquads) noexcept;

    /** Gains 0 (output equals input), ramps and filter states cleared, snapshot at 1.0 with sequence 0. */
    void reset() noexcept;

    /** At a hop boundary: the 25-float result scaled by amount (0 … 1.2) and limited becomes the targets,
        reached over hop samples; the snapshot shows the new mask. */
    void apply (const float* result, float amount, int hop) noexcept;

    /** Every sample: the input minus the weighted broadband and band signals. */
    inline float filterSample (float x) noexcept
    {
        if (rampCounter > 0)
        {
            for (size_t i = 0; i < gains.size(); ++i)
                gains[i] += increments[i];

            // The ramp ends exactly on its targets.
            if (--rampCounter == 0)
                gains = targets;
        }

        float acc = gains[0] * x;
        for (size_t k = 0; k < (size_t) lite::maskBands; ++k)
        {
            const float* c = coefficients.data() + 5 * k;
            const float y = c[0] * x + s1[k];
            s1[k] = c[1] * x - c[3] * y + s2[k];
            s2[k] = c[2] * x - c[4] * y;
            acc += gains[k + 1] * y;
        }
        return x - acc;
    }

    /** Audio thread: n samples in place within one hop. With AVX2 the 24 bands run across vector lanes;
        every band computes exactly as in filterSample, only the band outputs are summed in another
        order (a few units in the last place). */
    void filterBlock (float* samples, int n) noexcept;

    /** Any thread: copies the 24 snapshot gains consistently; returns the sequence number read. */
    std::uint32_t readSnapshot (float* destination) const noexcept { return snapshot.read (destination); }

private:
    // Gains: [0] broadband, [1 … 24] bands, ramped linearly over one hop.
    std::array<float, lite::resultSize> gains {}, increments {}, targets {};
    int rampCounter = 0;
    std::array<float, lite::maskBands * 5> coefficients {};
    std::array<float, lite::maskBands> s1 {}, s2 {};
    alignas (32) std::array<std::array<float, lite::maskBands>, 5> bandCoefficients {}; // [c][band]

    QMSeqlock<lite::maskBands> snapshot;
};
} // namespace pse
