/*
 * Feeds each sample to 24 parallel biquads and subtracts their gain-weighted outputs, plus a
 * broadband share, from the input. apply() turns a network result into 25 clamped targets and a
 * linear ramp towards them over one hop; filterBlock() follows that ramp, with AVX2 where the
 * processor has it and sample by sample elsewhere. Gains, ramp counter and filter states live in
 * the object, so a ramp may span several blocks. configure() replaces the coefficients but not the
 * filter states, which reset() clears.
 */
#include "QLiteFilterBank.h"

#include "QMSimd.h"

#include <algorithm>
#include <cmath>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// The target attribute lets one function use AVX2 while the rest of the file is built for the
// baseline processor, so filterBlock() must check the level at run time before calling it.
#define QM_BAND_LANES 1
#include <immintrin.h>
#else
#define QM_BAND_LANES 0
#endif

namespace pse
{
#if QM_BAND_LANES
namespace
{
    static_assert (lite::maskBands == 24);

    /** Audio thread: n samples in place through the 24 band filters, bands across three vectors. The
        band arithmetic is that of filterSample (no fused multiply-adds); the broadband term comes first,
        then the band outputs summed as three vectors and across lanes. AVX2 only (no FMA). */
    template <bool Ramp>
    __attribute__ ((target ("avx2"))) void bandLanes (float* x, int n, const std::array<std::array<float, 24>, 5>& c, float* gains, const float* increments, float* s1, float* s2) noexcept
    {
        __m256 v1[3], v2[3], g[3], inc[3];
        for (int j = 0; j < 3; ++j)
        {
            v1[j] = _mm256_loadu_ps (s1 + 8 * j);
            v2[j] = _mm256_loadu_ps (s2 + 8 * j);
            // Gain 0 is the broadband share, so the band gains start at index 1 and need unaligned
            // loads.
            g[j] = _mm256_loadu_ps (gains + 1 + 8 * j);
            inc[j] = _mm256_loadu_ps (increments + 1 + 8 * j);
        }
        float g0 = gains[0];

        for (int i = 0; i < n; ++i)
        {
            if constexpr (Ramp)
            {
                // The step is added before the gain is used, so the first sample of a ramp already
                // moves by one increment.
                g0 += increments[0];
                for (int j = 0; j < 3; ++j)
                    g[j] = _mm256_add_ps (g[j], inc[j]);
            }

            const float in = x[i];
            const auto xv = _mm256_set1_ps (in);
            __m256 t[3];
            for (int j = 0; j < 3; ++j)
            {
                // Transposed direct form II, with c holding b0, b1, b2, a1, a2. v1 must be updated
                // before v2 because it needs the old v2. The aligned loads require each
                // coefficient array to start on a 32-byte boundary; at 24 floats, or 96 bytes,
                // aligning the first aligns the others too.
                const auto y = _mm256_add_ps (_mm256_mul_ps (_mm256_load_ps (c[0].data() + 8 * j), xv), v1[j]);
                v1[j] = _mm256_add_ps (_mm256_sub_ps (_mm256_mul_ps (_mm256_load_ps (c[1].data() + 8 * j), xv),
                                                      _mm256_mul_ps (_mm256_load_ps (c[3].data() + 8 * j), y)),
                                       v2[j]);
                v2[j] = _mm256_sub_ps (_mm256_mul_ps (_mm256_load_ps (c[2].data() + 8 * j), xv),
                                       _mm256_mul_ps (_mm256_load_ps (c[4].data() + 8 * j), y));
                t[j] = _mm256_mul_ps (g[j], y);
            }

            const auto sum8 = _mm256_add_ps (_mm256_add_ps (t[0], t[1]), t[2]);
            auto sum4 = _mm_add_ps (_mm256_castps256_ps128 (sum8), _mm256_extractf128_ps (sum8, 1));
            sum4 = _mm_add_ps (sum4, _mm_movehl_ps (sum4, sum4));
            sum4 = _mm_add_ss (sum4, _mm_movehdup_ps (sum4));
            // Gains state how much is removed: with all of them at zero the sample passes
            // unchanged.
            x[i] = in - (g0 * in + _mm_cvtss_f32 (sum4));
        }

        for (int j = 0; j < 3; ++j)
        {
            _mm256_storeu_ps (s1 + 8 * j, v1[j]);
            _mm256_storeu_ps (s2 + 8 * j, v2[j]);
            if constexpr (Ramp)
                _mm256_storeu_ps (gains + 1 + 8 * j, g[j]);
        }
        gains[0] = g0;
    }
} // namespace
#endif

void QLiteFilterBank::configure (const std::array<float, lite::maskBands * 5>& biquads) noexcept
{
    coefficients = biquads;
    // Regroups the coefficients from per band to per kind, so that one load fetches the same
    // coefficient for eight bands. Band 2's a1, for example, moves from coefficients[13] to
    // bandCoefficients[3][2].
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
    // 1 is what apply() would publish for zero gains.
    snapshot.reset (1.0f);
}

void QLiteFilterBank::apply (const float* result, float a, int hopLength) noexcept
{
    // The limit is about 0.822, so the broadband part alone leaves at least 0.178 of the signal,
    // or -15 dB.
    const auto maxBroadband = 1.0f - std::pow (10.0f, -0.75f);
    const auto bb = std::clamp (a * result[0], -0.05f, maxBroadband);

    targets[0] = bb;
    // The bounds shift with bb so that the two together stay within -0.5 to 0.95. With bb = 0.5
    // and a scaled result of 0.8, the band target becomes 0.45 and 1 - 0.95 = 0.05 remains.
    for (size_t k = 0; k < (size_t) lite::maskBands; ++k)
        targets[k + 1] = std::clamp (a * result[k + 1], -0.5f - bb, 0.95f - bb);

    const auto hop = (float) hopLength;
    // Steps start from the present gains, not the old targets, so a ramp cut short continues
    // without a jump.
    for (size_t i = 0; i < gains.size(); ++i)
        increments[i] = (targets[i] - gains[i]) / hop;
    rampCounter = hopLength;

    snapshot.write ([&] (int k) { return std::max (0.0001f, std::abs (1.0f - bb - targets[(size_t) k + 1])); });
}

void QLiteFilterBank::filterBlock (float* samples, int n) noexcept
{
#if QM_BAND_LANES
    if (simd::getLevel() == simd::Level::avx2)
    {
        // Splits the block where the ramp ends. With rampCounter = 3 and n = 5, two samples are
        // ramped, one uses the exact targets, which drops the rounding error of the repeated
        // additions, and two run at constant gain.
        for (int done = 0; done < n;)
        {
            if (rampCounter > 1)
            {
                // Ramped samples up to, not including, the last one of the ramp.
                const auto run = std::min (n - done, rampCounter - 1);
                bandLanes<true> (samples + done, run, bandCoefficients, gains.data(), increments.data(), s1.data(), s2.data());
                done += run;
                rampCounter -= run;
            }
            else if (rampCounter == 1)
            {
                // The ramp's last sample already uses its targets exactly.
                gains = targets;
                rampCounter = 0;
                bandLanes<false> (samples + done, 1, bandCoefficients, gains.data(), increments.data(), s1.data(), s2.data());
                ++done;
            }
            else
            {
                bandLanes<false> (samples + done, n - done, bandCoefficients, gains.data(), increments.data(), s1.data(), s2.data());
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
