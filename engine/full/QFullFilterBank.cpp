#include "QFullFilterBank.h"

#include "QMSimd.h"

#include <algorithm>
#include <cmath>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define QM_BELL_WAVEFRONT 1
#include <immintrin.h>
#else
#define QM_BELL_WAVEFRONT 0
#endif

namespace pse
{
#if QM_BELL_WAVEFRONT
namespace
{
    constexpr int wavefrontVectors = 4; // 32 bells per pass
    constexpr int wavefrontLanes = 8 * wavefrontVectors;

    /** Audio thread: n samples in place through bells [first, first + 32), as a wavefront: at step t,
        lane j runs bell first + j on sample t − j. Every lane does exactly what bell() does, in the same
        order and without fused multiply-adds, so the samples are identical to the per-sample chain.
        AVX2 only (no FMA). */
    template <bool Ramp>
    __attribute__ ((target ("avx2"))) void bellWavefront (float* x, int n, float* const coefficients[4], const float* const increments[4], float* const states[2]) noexcept
    {
        constexpr int V = wavefrontVectors, L = wavefrontLanes;
        __m256 c[4][V], s[2][V], u[V];
        for (int v = 0; v < V; ++v)
        {
            for (int i = 0; i < 4; ++i)
                c[i][v] = _mm256_load_ps (coefficients[i] + 8 * v);
            s[0][v] = _mm256_load_ps (states[0] + 8 * v);
            s[1][v] = _mm256_load_ps (states[1] + 8 * v);
            u[v] = _mm256_setzero_ps();
        }

        const auto rotate = _mm256_setr_epi32 (7, 0, 1, 2, 3, 4, 5, 6);
        const auto two = _mm256_set1_ps (2.0f);
        __m256i laneIndex[V];
        for (int v = 0; v < V; ++v)
            laneIndex[v] = _mm256_add_epi32 (_mm256_setr_epi32 (0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32 (8 * v));

        for (int t = 0; t < n + L - 1; ++t)
        {
            // Each lane takes the previous step's output of the lane before it; lane 0 takes sample t.
            __m256 r[V], in[V];
            for (int v = 0; v < V; ++v)
                r[v] = _mm256_permutevar8x32_ps (u[v], rotate);
            if (t >= L)
                x[t - L] = _mm256_cvtss_f32 (r[V - 1]); // the last lane finished sample t − L
            in[0] = _mm256_blend_ps (r[0], _mm256_set1_ps (t < n ? x[t] : 0.0f), 1);
            for (int v = 1; v < V; ++v)
                in[v] = _mm256_blend_ps (r[v], r[v - 1], 1);

            // Lanes before their first sample or past their last one keep their coefficients and state.
            const bool edge = t < L - 1 || t >= n;
            __m256 keep[V];
            if (edge)
                for (int v = 0; v < V; ++v)
                {
                    const auto started = _mm256_cmpgt_epi32 (_mm256_set1_epi32 (t + 1), laneIndex[v]);
                    const auto running = _mm256_cmpgt_epi32 (laneIndex[v], _mm256_set1_epi32 (t - n));
                    keep[v] = _mm256_castsi256_ps (_mm256_and_si256 (started, running));
                }

            for (int v = 0; v < V; ++v)
            {
                __m256 cc[4];
                for (int i = 0; i < 4; ++i)
                    cc[i] = Ramp ? _mm256_add_ps (c[i][v], _mm256_load_ps (increments[i] + 8 * v)) : c[i][v];

                const auto s0 = s[0][v], s1 = s[1][v];
                const auto hp = _mm256_sub_ps (in[v], s1);
                const auto bp = _mm256_add_ps (_mm256_mul_ps (cc[1], s0), _mm256_mul_ps (cc[2], hp));
                const auto lp = _mm256_add_ps (_mm256_add_ps (s1, _mm256_mul_ps (cc[2], s0)), _mm256_mul_ps (cc[3], hp));
                const auto n0 = _mm256_sub_ps (_mm256_mul_ps (two, bp), s0);
                const auto n1 = _mm256_sub_ps (_mm256_mul_ps (two, lp), s1);
                u[v] = _mm256_add_ps (in[v], _mm256_mul_ps (cc[0], bp));

                if (edge)
                {
                    if constexpr (Ramp)
                        for (int i = 0; i < 4; ++i)
                            c[i][v] = _mm256_blendv_ps (c[i][v], cc[i], keep[v]);
                    s[0][v] = _mm256_blendv_ps (s0, n0, keep[v]);
                    s[1][v] = _mm256_blendv_ps (s1, n1, keep[v]);
                }
                else
                {
                    if constexpr (Ramp)
                        for (int i = 0; i < 4; ++i)
                            c[i][v] = cc[i];
                    s[0][v] = n0;
                    s[1][v] = n1;
                }
            }
        }
        x[n - 1] = _mm256_cvtss_f32 (_mm256_permutevar8x32_ps (u[V - 1], rotate));

        for (int v = 0; v < V; ++v)
        {
            if constexpr (Ramp)
                for (int i = 0; i < 4; ++i)
                    _mm256_store_ps (coefficients[i] + 8 * v, c[i][v]);
            _mm256_store_ps (states[0] + 8 * v, s[0][v]);
            _mm256_store_ps (states[1] + 8 * v, s[1][v]);
        }
    }
} // namespace
#endif

void QFullFilterBank::configure (const full::Row* rowToUse) noexcept
{
    row = rowToUse;
    if (row == nullptr)
        return;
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
        const auto qa = amp * row->q[k];
        const auto den = (g + 1.0f / qa) * g + 1.0f;
        targets[k] = { (gain - 1.0f) / qa, 1.0f / den, g / den, g * g / den };

        const auto step = row->step[k];
        for (size_t c = 0; c < 4; ++c)
            increments[c][k] = (targets[k][c] - coefficients[c][k]) * step;
    }
    bandCounter = hopLength;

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
#if QM_BELL_WAVEFRONT
    // The wavefront fills and drains over 31 steps per pass, so it pays from a few samples on.
    if (simd::getLevel() == simd::Level::avx2 && n >= 4)
    {
        static_assert (bands % wavefrontLanes == 0);
        for (size_t first = 0; first < (size_t) bands; first += (size_t) wavefrontLanes)
        {
            float* const c[4] = { coefficients[0].data() + first, coefficients[1].data() + first, coefficients[2].data() + first, coefficients[3].data() + first };
            const float* const inc[4] = { increments[0].data() + first, increments[1].data() + first, increments[2].data() + first, increments[3].data() + first };
            float* const s[2] = { states[0].data() + first, states[1].data() + first };
            bellWavefront<Ramp> (samples, n, c, inc, s);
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
