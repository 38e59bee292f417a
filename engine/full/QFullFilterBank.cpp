/*
 * Turns 128 suppression values in dB into a chain of bell filters plus a broadband gain, and runs
 * audio through both. apply splits a result into its mean, which sets the broadband gain, and the
 * shape around it, which sets the bells. It computes only targets and increments; filterBlock then
 * moves the live values sample by sample. apply reads the row unchecked, so configure must have
 * supplied one.
 */
#include "QFullFilterBank.h"

#include "QMSimd.h"
#include "simd/QMCpuTarget.h"
#include "simd/QMFilterKernels.h"

#include <algorithm>
#include <cmath>

namespace pse
{
void QFullFilterBank::configure (const full::Row* rowToUse) noexcept
{
    row = rowToUse;
    if (row == nullptr)
        return;
    // step is the share of the way covered per sample, so step · hop is the share per hop: 1/384
    // at hop 384 arrives, 1/1000 covers only 0.384. The limit just below 1 absorbs rounding.
    for (size_t k = 0; k < (size_t) bands; ++k)
        reachesTarget[k] = (double) row->step[k] * (double) row->hop >= 0.9999;
}

void QFullFilterBank::reset() noexcept
{
    for (size_t k = 0; k < (size_t) bands; ++k)
    {
        // A unity-gain bell.
        const auto g = row != nullptr ? row->warp[k] : 0.0f;
        const auto q = row != nullptr ? row->q[k] : 1.0f;
        // The design of apply at 0 dB: m1 = 0 passes the input unchanged while a1 to a3 already
        // fit the row. Without a row, g = 0 and q = 1 give a1 = 1, a2 = a3 = 0.
        const auto a1 = 1.0f / ((1.0f / q + g) * g + 1.0f);
        targets[k] = { 0.0f, a1, g * a1, g * g * a1 };
        for (size_t c = 0; c < 4; ++c)
        {
            coefficients[c][k] = targets[k][c];
            increments[c][k] = 0.0f;
        }
        states[0][k] = states[1][k] = 0.0f;
    }
    bandCounter = 0;

    broadband = broadbandTarget = 1.0f;
    broadbandIncrement = 0.0f;
    broadbandCounter = 0;

    snapshot.reset (1.0f);
}

void QFullFilterBank::apply (const float* result, float a, int hopLength) noexcept
{

    // Suppression per band in dB, split into its mean and its shape.
    std::array<float, bands> d, r, q;
    float sum = 0.0f;
    for (size_t k = 0; k < (size_t) bands; ++k)
    {
        d[k] = std::clamp (a * result[k], -30.0f, 0.0f);
        sum += d[k];
    }
    const auto mean = sum * (1.0f / 128.0f);
    for (size_t k = 0; k < (size_t) bands; ++k)
        r[k] = d[k] - mean;

    // The interaction matrix compensates the overlap of neighbouring bells.
    simd::matrixVector (row->interaction.data(), r.data(), q.data(), bands, bands);
    for (auto& v : q)
        v = std::clamp (v, -30.0f, 30.0f);

    for (size_t k = 0; k < (size_t) bands; ++k)
    {
        const auto gain = std::pow (10.0f, q[k] * 0.05f);
        const auto amp = std::sqrt (gain);
        const auto g = row->warp[k];
        // Scaling Q by the root of the gain makes a boost and a cut of equal dB exact inverses. At
        // the centre bp is qa times the input, so m1 = (gain - 1) / qa yields exactly gain there.
        const auto qa = amp * row->q[k];
        const auto den = (g + 1.0f / qa) * g + 1.0f;
        targets[k] = { (gain - 1.0f) / qa, 1.0f / den, g / den, g * g / den };

        // The way is measured from the live coefficients, not the old targets, so a band that has
        // not arrived continues without a jump.
        const auto step = row->step[k];
        for (size_t c = 0; c < 4; ++c)
            increments[c][k] = (targets[k][c] - coefficients[c][k]) * step;
    }
    bandCounter = hopLength;

    // The floor applies to the broadband part only. With a mean of -20 dB, a band at -30 has r =
    // -10 and e = -15, so the snapshot shows it at -25 dB.
    const auto e = std::clamp (mean, -15.0f, 0.0f);
    broadbandTarget = std::pow (10.0f, e * 0.05f);
    broadbandIncrement = (broadbandTarget - broadband) / (float) row->rampLength;
    broadbandCounter = row->rampLength;

    snapshot.write ([&] (int k) { return std::pow (10.0f, (r[(size_t) k] + e) * 0.05f); });
}

void QFullFilterBank::finishBandRamps() noexcept
{
    // Bands whose step covers the whole way land exactly on their targets; smaller steps leave the
    // rest of the way for later hops.
    for (size_t k = 0; k < (size_t) bands; ++k)
        if (reachesTarget[k])
            for (size_t c = 0; c < 4; ++c)
                coefficients[c][k] = targets[k][c];
}
template <bool Ramp>
void QFullFilterBank::runBells (float* samples, int n) noexcept
{
#if QM_X86_64
    // The wavefront fills and drains over 31 steps per pass, so it pays from a few samples on.
    if (simd::getLevel() >= simd::Level::avx2 && n >= 4)
    {
        static_assert (bands % filters::avx2::wavefrontLanes == 0);
        // The whole run passes one group of bells before the next starts. This equals going sample
        // by sample, since a bell needs only its own state and the previous bell's output.
        for (size_t first = 0; first < (size_t) bands; first += (size_t) filters::avx2::wavefrontLanes)
        {
            float* const c[4] = { coefficients[0].data() + first, coefficients[1].data() + first, coefficients[2].data() + first, coefficients[3].data() + first };
            const float* const inc[4] = { increments[0].data() + first, increments[1].data() + first, increments[2].data() + first, increments[3].data() + first };
            float* const s[2] = { states[0].data() + first, states[1].data() + first };
            filters::avx2::bellWavefront (Ramp, samples, n, c, inc, s);
        }
        return;
    }
#endif

    for (int i = 0; i < n; ++i)
    {
        float u = samples[i];
        for (size_t k = 0; k < (size_t) bands; ++k)
        {
            if constexpr (Ramp)
                for (size_t c = 0; c < 4; ++c)
                    coefficients[c][k] += increments[c][k];
            u = bell (k, u);
        }
        samples[i] = u;
    }
}

void QFullFilterBank::filterBlock (float* samples, int n) noexcept
{
    // Runs with and without the band ramp; the ramp ends inside the block at most once.
    for (int done = 0; done < n;)
    {
        if (bandCounter > 0)
        {
            const auto run = std::min (n - done, bandCounter);
            runBells<true> (samples + done, run);
            done += run;
            bandCounter -= run;
            if (bandCounter == 0)
                finishBandRamps();
        }
        else
        {
            runBells<false> (samples + done, n - done);
            done = n;
        }
    }

    // The gain can follow in its own loop because it scales the chain's output and never feeds
    // back into the bells.
    for (int i = 0; i < n; ++i)
    {
        if (broadbandCounter > 0)
        {
            broadband += broadbandIncrement;
            if (--broadbandCounter == 0)
                broadband = broadbandTarget;
        }
        samples[i] *= broadband;
    }
}
} // namespace pse
