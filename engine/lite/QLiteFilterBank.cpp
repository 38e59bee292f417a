/*
 * Applies the network's result to the Lite band filters as one common value and 24 band values,
 * each ramped linearly over a hop. apply sets targets and increments and starts rampCounter;
 * filterBlock uses the counter up, possibly over several calls. gains, s1 and s2 persist between
 * blocks until reset.
 */
#include "QLiteFilterBank.h"

#include "QMSimd.h"
#include "simd/QMCpuTarget.h"
#include "simd/QMFilterKernels.h"

#include <algorithm>
#include <cmath>

namespace pse
{
// The vector kernel reads the five coefficient rows as one array of 5 · 24 floats.
static_assert (sizeof (std::array<std::array<float, lite::maskBands>, 5>) == 5 * lite::maskBands * sizeof (float));

void QLiteFilterBank::configure (const std::array<float, lite::maskBands * 5>& biquads) noexcept
{
    coefficients = biquads;
    // Turns the band-by-band order into one row per coefficient, for the vector kernel: entry 13
    // is coefficient 3 of band 2 and goes to bandCoefficients[3][2].
    for (size_t k = 0; k < (size_t) lite::maskBands; ++k)
        for (size_t c = 0; c < 5; ++c)
            bandCoefficients[c][k] = coefficients[5 * k + c];
}

void QLiteFilterBank::reset() noexcept
{
    gains.fill (0.0f);
    increments.fill (0.0f);
    targets.fill (0.0f);
    rampCounter = 0;
    s1.fill (0.0f);
    s2.fill (0.0f);
    snapshot.reset (1.0f);
}

void QLiteFilterBank::apply (const float* result, float a, int hopLength) noexcept
{
    const auto maxBroadband = 1.0f - std::pow (10.0f, -0.75f);
    const auto bb = std::clamp (a * result[0], -0.05f, maxBroadband);

    targets[0] = bb;
    // The limits shift with the clamped bb so that 1 - bb - target stays within 0.05 to 1.5. With
    // a = 1, bb = 0.3 and a band result of 0.9, the target stops at 0.65 and leaves 0.05.
    for (size_t k = 0; k < (size_t) lite::maskBands; ++k)
        targets[k + 1] = std::clamp (a * result[k + 1], -0.5f - bb, 0.95f - bb);

    // hopLength must be above zero, as it divides the way from the present gains to the targets.
    const auto hop = (float) hopLength;
    for (size_t i = 0; i < gains.size(); ++i)
        increments[i] = (targets[i] - gains[i]) / hop;
    rampCounter = hopLength;

    snapshot.write ([&] (int k) { return std::max (0.0001f, std::abs (1.0f - bb - targets[(size_t) k + 1])); });
}

void QLiteFilterBank::filterBlock (float* samples, int n) noexcept
{
#if QM_X86_64
    if (simd::getLevel() >= simd::Level::avx2)
    {
        for (int done = 0; done < n;)
        {
            // With 100 samples and rampCounter at 41, this loop runs 40 ramped samples, one on the
            // exact targets and 59 steady ones.
            if (rampCounter > 1)
            {
                // Ramped samples up to, not including, the last one of the ramp.
                const auto run = std::min (n - done, rampCounter - 1);
                filters::avx2::bandLanes (true, samples + done, run, bandCoefficients[0].data(), gains.data(), increments.data(), s1.data(), s2.data());
                done += run;
                rampCounter -= run;
            }
            else if (rampCounter == 1)
            {
                // The ramp's last sample already uses its targets exactly.
                gains = targets;
                rampCounter = 0;
                filters::avx2::bandLanes (false, samples + done, 1, bandCoefficients[0].data(), gains.data(), increments.data(), s1.data(), s2.data());
                ++done;
            }
            else
            {
                filters::avx2::bandLanes (false, samples + done, n - done, bandCoefficients[0].data(), gains.data(), increments.data(), s1.data(), s2.data());
                done = n;
            }
        }
        return;
    }
#endif

    for (int i = 0; i < n; ++i)
        samples[i] = filterSample (samples[i]);
}
} // namespace pse
