#include "simd/QMCpuTarget.h"
#include "simd/QMSimdKernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

// The AVX2 + FMA kernels. They sum in another order than the portable ones and round once per
// multiply-add, so their results differ from the portable path by a few units in the last place.

#if QM_X86_64
namespace pse::simd::avx2
{
namespace
{
    QM_TARGET_AVX2 inline float horizontalSum (__m256 v) noexcept
    {
        auto s = _mm_add_ps (_mm256_castps256_ps128 (v), _mm256_extractf128_ps (v, 1));
        s = _mm_add_ps (s, _mm_movehl_ps (s, s));
        s = _mm_add_ss (s, _mm_movehdup_ps (s));
        return _mm_cvtss_f32 (s);
    }

    QM_TARGET_AVX2 float dot (const float* a, const float* b, int n) noexcept
    {
        auto s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
        int i = 0;
        for (; i + 16 <= n; i += 16)
        {
            s0 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i), _mm256_loadu_ps (b + i), s0);
            s1 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i + 8), _mm256_loadu_ps (b + i + 8), s1);
        }
        if (i + 8 <= n)
        {
            s0 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i), _mm256_loadu_ps (b + i), s0);
            i += 8;
        }
        auto sum = horizontalSum (_mm256_add_ps (s0, s1));
        for (; i < n; ++i)
            sum += a[i] * b[i];
        return sum;
    }

    QM_TARGET_AVX2 void matrixVector (const float* w, const float* x, float* y, int rows, int columns) noexcept
    {
        // Eight rows at a time: one accumulator per row, each load of x serves all eight, and the eight
        // sums are reduced together into one vector.
        const int vectorColumns = columns & ~7;
        int r = 0;
        for (; r + 8 <= rows; r += 8)
        {
            const float* row[8];
            __m256 acc[8];
            for (int q = 0; q < 8; ++q)
            {
                row[q] = w + (std::ptrdiff_t) (r + q) * columns;
                acc[q] = _mm256_setzero_ps();
            }

            for (int c = 0; c < vectorColumns; c += 8)
            {
                const auto xv = _mm256_loadu_ps (x + c);
                for (int q = 0; q < 8; ++q)
                    acc[q] = _mm256_fmadd_ps (_mm256_loadu_ps (row[q] + c), xv, acc[q]);
            }

            const auto h01 = _mm256_hadd_ps (acc[0], acc[1]), h23 = _mm256_hadd_ps (acc[2], acc[3]);
            const auto h45 = _mm256_hadd_ps (acc[4], acc[5]), h67 = _mm256_hadd_ps (acc[6], acc[7]);
            const auto h0123 = _mm256_hadd_ps (h01, h23), h4567 = _mm256_hadd_ps (h45, h67);
            auto sums = _mm256_add_ps (_mm256_permute2f128_ps (h0123, h4567, 0x20), _mm256_permute2f128_ps (h0123, h4567, 0x31));

            if (vectorColumns < columns)
            {
                alignas (32) float tail[8];
                for (int q = 0; q < 8; ++q)
                {
                    float t = 0.0f;
                    for (int c = vectorColumns; c < columns; ++c)
                        t += row[q][c] * x[c];
                    tail[q] = t;
                }
                sums = _mm256_add_ps (sums, _mm256_load_ps (tail));
            }
            _mm256_storeu_ps (y + r, sums);
        }

        for (; r < rows; ++r)
            y[r] = dot (w + (std::ptrdiff_t) r * columns, x, columns);
    }

    /** Lanes below n (0 … 8) set. */
    QM_TARGET_AVX2 inline __m256i laneMask (int n) noexcept
    {
        return _mm256_cmpgt_epi32 (_mm256_set1_epi32 (n), _mm256_setr_epi32 (0, 1, 2, 3, 4, 5, 6, 7));
    }

    /** The two-slope activation on eight values, with mul and add kept apart as in activate(). */
    QM_TARGET_AVX2 inline __m256 activate8 (__m256 v, __m256 bias, __m256 negative, __m256 shift, __m256 positive) noexcept
    {
        const auto m = _mm256_add_ps (v, bias);
        const auto slope = _mm256_blendv_ps (negative, positive, _mm256_cmp_ps (m, _mm256_setzero_ps(), _CMP_GE_OQ));
        return _mm256_add_ps (_mm256_mul_ps (slope, m), shift);
    }

    /** C output channels × 8·V positions from k on. sources[3 · i + j] is the unit-stride row that tap j
        of input channel i reads; Partial loads and stores only the positions below `count`. */
    template <bool Partial, int C, int V>
    QM_TARGET_AVX2 inline void convolveTile (const float* kernel, const float* const* sources, float* y, int inChannels, int outPositions, int o, int k, int count, const Activation& activation) noexcept
    {
        __m256i mask[V] {};
        if constexpr (Partial)
            for (int v = 0; v < V; ++v)
                mask[v] = laneMask (std::clamp (count - 8 * v, 0, 8));

        __m256 acc[C][V];
        for (auto& a : acc)
            for (auto& lane : a)
                lane = _mm256_setzero_ps();

        const float* w = kernel + o * inChannels * 3;
        const int outStride = inChannels * 3;

        for (int t = 0; t < 3 * inChannels; ++t)
        {
            const float* src = sources[t] + k;
            __m256 x[V];
            for (int v = 0; v < V; ++v)
            {
                if constexpr (Partial)
                    x[v] = _mm256_maskload_ps (src + 8 * v, mask[v]);
                else
                    x[v] = _mm256_loadu_ps (src + 8 * v);
            }

            for (int q = 0; q < C; ++q)
            {
                const auto wq = _mm256_broadcast_ss (w + q * outStride + t);
                for (int v = 0; v < V; ++v)
                    acc[q][v] = _mm256_fmadd_ps (wq, x[v], acc[q][v]);
            }
        }

        for (int q = 0; q < C; ++q)
        {
            const auto bias = _mm256_set1_ps (activation.bias[o + q]);
            const bool slopes = activation.negative != nullptr;
            const auto negative = _mm256_set1_ps (slopes ? activation.negative[o + q] : 0.0f);
            const auto shift = _mm256_set1_ps (slopes ? activation.shift[o + q] : 0.0f);
            const auto positive = _mm256_set1_ps (slopes ? activation.positive[o + q] : 0.0f);

            float* out = y + (o + q) * outPositions + k;
            for (int v = 0; v < V; ++v)
            {
                const auto value = slopes ? activate8 (acc[q][v], bias, negative, shift, positive) : _mm256_add_ps (acc[q][v], bias);
                if constexpr (Partial)
                    _mm256_maskstore_ps (out + 8 * v, mask[v], value);
                else
                    _mm256_storeu_ps (out + 8 * v, value);
            }
        }
    }

    QM_TARGET_AVX2 void convolve3 (const float* kernel, const float* x, float* y, int inChannels, int outChannels, int stride, int inPositions, int outPositions, const Activation& activation, float* scratch) noexcept
    {
        // Unit-stride source rows per (input channel, tap). Stride 2 splits each input row into its even
        // and odd positions first: taps 0, 1, 2 then read even[k], odd[k] and even[k + 1].
        constexpr int maxSources = 3 * 64;
        const float* sources[maxSources];
        if (3 * inChannels > maxSources)
            return portable::convolve3 (kernel, x, y, inChannels, outChannels, stride, inPositions, outPositions, activation, scratch);

        const int evens = (inPositions + 1) / 2, odds = inPositions / 2;
        for (int i = 0; i < inChannels; ++i)
        {
            const float* in = x + i * inPositions;
            if (stride == 1)
            {
                sources[3 * i] = in;
                sources[3 * i + 1] = in + 1;
                sources[3 * i + 2] = in + 2;
                continue;
            }

            float* even = scratch + i * inPositions;
            float* odd = even + evens;
            int k = 0;
            for (; k + 8 <= odds; k += 8)
            {
                // Sixteen inputs to eight evens and eight odds: shuffle within 128-bit halves, then
                // order the 64-bit pairs.
                const auto a = _mm256_loadu_ps (in + 2 * k), b = _mm256_loadu_ps (in + 2 * k + 8);
                const auto e = _mm256_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0));
                const auto d = _mm256_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1));
                _mm256_storeu_ps (even + k, _mm256_castpd_ps (_mm256_permute4x64_pd (_mm256_castps_pd (e), _MM_SHUFFLE (3, 1, 2, 0))));
                _mm256_storeu_ps (odd + k, _mm256_castpd_ps (_mm256_permute4x64_pd (_mm256_castps_pd (d), _MM_SHUFFLE (3, 1, 2, 0))));
            }
            for (; k < odds; ++k)
            {
                even[k] = in[2 * k];
                odd[k] = in[2 * k + 1];
            }
            if (evens > odds)
                even[evens - 1] = in[inPositions - 1];

            sources[3 * i] = even;
            sources[3 * i + 1] = odd;
            sources[3 * i + 2] = even + 1;
        }

        // Register tiles of 4 channels × up to 24 positions (8 × 8 for rows of at most 8) stay in place while
        // all input rows stream past: each loaded input vector serves 4 (8) channels.
        if (outPositions <= 8 && outChannels % 8 == 0)
        {
            for (int o = 0; o < outChannels; o += 8)
                convolveTile<true, 8, 1> (kernel, sources, y, inChannels, outPositions, o, 0, outPositions, activation);
            return;
        }

        for (int o = 0; o < outChannels; o += 4)
        {
            // 4 × 24 tiles (twelve accumulators) while they fit, then one masked tile of 24, 16 or 8.
            int k = 0;
            for (; k + 24 <= outPositions; k += 24)
                convolveTile<false, 4, 3> (kernel, sources, y, inChannels, outPositions, o, k, 24, activation);

            const int rest = outPositions - k;
            if (rest > 16)
                convolveTile<true, 4, 3> (kernel, sources, y, inChannels, outPositions, o, k, rest, activation);
            else if (rest > 8)
                convolveTile<true, 4, 2> (kernel, sources, y, inChannels, outPositions, o, k, rest, activation);
            else if (rest > 0)
                convolveTile<true, 4, 1> (kernel, sources, y, inChannels, outPositions, o, k, rest, activation);
        }
    }

    QM_TARGET_AVX2 void temporalRow (const float* p, const float* c, const float* wp, const float* wc, float bias, float negative, float shift, float positive, float* out, int positions) noexcept
    {
        const int last = positions - 1;
        out[0] = c[0] + activate (depthwiseAt (p, c, wp, wc, 0, last) + bias, negative, shift, positive);

        const auto p0 = _mm256_set1_ps (wp[0]), p1 = _mm256_set1_ps (wp[1]), p2 = _mm256_set1_ps (wp[2]);
        const auto c0 = _mm256_set1_ps (wc[0]), c1 = _mm256_set1_ps (wc[1]), c2 = _mm256_set1_ps (wc[2]);
        const auto b = _mm256_set1_ps (bias), n = _mm256_set1_ps (negative), s = _mm256_set1_ps (shift);
        const auto slopeStep = _mm256_set1_ps (positive - negative);

        // Interior positions 1 … last − 1 in vectors; a short rest is redone as the last full vector
        // before `last` (the same values again), so only the two edge positions run scalar.
        for (int k = 1; k < last;)
        {
            if (k + 8 > last)
            {
                if (last < 9)
                    break;
                k = last - 8;
            }

            const auto centre = _mm256_loadu_ps (c + k);
            auto u = _mm256_mul_ps (p1, _mm256_loadu_ps (p + k));
            u = _mm256_fmadd_ps (c1, centre, u);
            u = _mm256_fmadd_ps (p0, _mm256_loadu_ps (p + k - 1), u);
            u = _mm256_fmadd_ps (c0, _mm256_loadu_ps (c + k - 1), u);
            u = _mm256_fmadd_ps (p2, _mm256_loadu_ps (p + k + 1), u);
            u = _mm256_fmadd_ps (c2, _mm256_loadu_ps (c + k + 1), u);

            // (m ≥ 0 ? positive : negative) · m + shift as negative · m + (positive − negative) · max (m, 0) + shift.
            const auto m = _mm256_add_ps (u, b);
            const auto a = _mm256_fmadd_ps (slopeStep, _mm256_max_ps (m, _mm256_setzero_ps()), s);
            _mm256_storeu_ps (out + k, _mm256_add_ps (centre, _mm256_fmadd_ps (n, m, a)));
            k += 8;
        }

        // Rows too short for one interior vector, and the last position.
        for (int k = last < 9 ? 1 : last; k <= last; ++k)
            out[k] = c[k] + activate (depthwiseAt (p, c, wp, wc, k, last) + bias, negative, shift, positive);
    }

    /** e^x for eight values: range reduction by ln 2 in two parts and a degree-6 polynomial (the
        single-precision Cephes scheme), then 2^n through the exponent bits. Inputs are held within
        [−87, 88], where the result stays finite and normal; a NaN stays NaN. */
    QM_TARGET_AVX2 inline __m256 exp8 (__m256 x) noexcept
    {
        // Operand order keeps a NaN (min/max return their second operand when either is NaN).
        x = _mm256_min_ps (_mm256_set1_ps (88.0f), _mm256_max_ps (_mm256_set1_ps (-87.0f), x));
        const auto n = _mm256_floor_ps (_mm256_fmadd_ps (x, _mm256_set1_ps (1.44269504088896341f), _mm256_set1_ps (0.5f)));
        x = _mm256_fnmadd_ps (n, _mm256_set1_ps (0.693359375f), x);
        x = _mm256_fnmadd_ps (n, _mm256_set1_ps (-2.12194440e-4f), x);

        auto y = _mm256_set1_ps (1.9875691500e-4f);
        y = _mm256_fmadd_ps (y, x, _mm256_set1_ps (1.3981999507e-3f));
        y = _mm256_fmadd_ps (y, x, _mm256_set1_ps (8.3334519073e-3f));
        y = _mm256_fmadd_ps (y, x, _mm256_set1_ps (4.1665795894e-2f));
        y = _mm256_fmadd_ps (y, x, _mm256_set1_ps (1.6666665459e-1f));
        y = _mm256_fmadd_ps (y, x, _mm256_set1_ps (5.0000001201e-1f));
        y = _mm256_fmadd_ps (y, _mm256_mul_ps (x, x), _mm256_add_ps (x, _mm256_set1_ps (1.0f)));

        const auto scale = _mm256_castsi256_ps (_mm256_slli_epi32 (_mm256_add_epi32 (_mm256_cvtps_epi32 (n), _mm256_set1_epi32 (127)), 23));
        return _mm256_mul_ps (y, scale);
    }

    QM_TARGET_AVX2 inline __m256 sigmoid8 (__m256 v) noexcept
    {
        const auto one = _mm256_set1_ps (1.0f);
        return _mm256_div_ps (one, _mm256_add_ps (one, exp8 (_mm256_sub_ps (_mm256_setzero_ps(), v))));
    }

    QM_TARGET_AVX2 inline __m256 tanh8 (__m256 v) noexcept
    {
        // Small |x|: odd polynomial (Cephes); otherwise 1 − 2 / (e^2|x| + 1) with the sign of x.
        const auto one = _mm256_set1_ps (1.0f), two = _mm256_set1_ps (2.0f);
        const auto signBit = _mm256_set1_ps (-0.0f);
        const auto a = _mm256_andnot_ps (signBit, v);

        const auto large = _mm256_sub_ps (one, _mm256_div_ps (two, _mm256_add_ps (exp8 (_mm256_add_ps (a, a)), one)));
        const auto z = _mm256_mul_ps (v, v);
        auto p = _mm256_set1_ps (-5.70498872745e-3f);
        p = _mm256_fmadd_ps (p, z, _mm256_set1_ps (2.06390887954e-2f));
        p = _mm256_fmadd_ps (p, z, _mm256_set1_ps (-5.37397155531e-2f));
        p = _mm256_fmadd_ps (p, z, _mm256_set1_ps (1.33314422036e-1f));
        p = _mm256_fmadd_ps (p, z, _mm256_set1_ps (-3.33332819422e-1f));
        const auto small = _mm256_fmadd_ps (_mm256_mul_ps (p, z), a, a);

        // Both forms work on |x|; the sign of x goes on last (tanh is odd, −0 included).
        const auto useSmall = _mm256_cmp_ps (a, _mm256_set1_ps (0.625f), _CMP_LT_OQ);
        const auto magnitude = _mm256_blendv_ps (large, small, useSmall);
        return _mm256_or_ps (magnitude, _mm256_and_ps (signBit, v));
    }

    QM_TARGET_AVX2 void sigmoid (float* x, int n) noexcept
    {
        int i = 0;
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps (x + i, sigmoid8 (_mm256_loadu_ps (x + i)));
        for (; i < n; ++i)
            x[i] = 1.0f / (1.0f + std::exp (-x[i]));
    }

    QM_TARGET_AVX2 void tanh (float* x, int n) noexcept
    {
        int i = 0;
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps (x + i, tanh8 (_mm256_loadu_ps (x + i)));
        for (; i < n; ++i)
            x[i] = std::tanh (x[i]);
    }

    /** erfc (a) for a ≥ 0: t · e^(−a² − 1.26551223 + t · P(t)) with t = 1 / (1 + a / 2), the rational-
        exponential form of Numerical Recipes (relative error below 1.2e-7). */
    QM_TARGET_AVX2 inline __m256 erfc8 (__m256 a) noexcept
    {
        const auto one = _mm256_set1_ps (1.0f);
        const auto t = _mm256_div_ps (one, _mm256_fmadd_ps (_mm256_set1_ps (0.5f), a, one));
        auto p = _mm256_set1_ps (0.17087277f);
        p = _mm256_fmadd_ps (p, t, _mm256_set1_ps (-0.82215223f));
        p = _mm256_fmadd_ps (p, t, _mm256_set1_ps (1.48851587f));
        p = _mm256_fmadd_ps (p, t, _mm256_set1_ps (-1.13520398f));
        p = _mm256_fmadd_ps (p, t, _mm256_set1_ps (0.27886807f));
        p = _mm256_fmadd_ps (p, t, _mm256_set1_ps (-0.18628806f));
        p = _mm256_fmadd_ps (p, t, _mm256_set1_ps (0.09678418f));
        p = _mm256_fmadd_ps (p, t, _mm256_set1_ps (0.37409196f));
        p = _mm256_fmadd_ps (p, t, _mm256_set1_ps (1.00002368f));
        p = _mm256_fmadd_ps (p, t, _mm256_set1_ps (-1.26551223f));
        return _mm256_mul_ps (t, exp8 (_mm256_fnmadd_ps (a, a, p)));
    }

    /** GELU of eight values: x (1 + erf (x / √2)) / 2 as x (1 − erfc (u) / 2) for x ≥ 0 and x · erfc (|u|) / 2
        below, u = x / √2, so that the negative tail keeps its relative accuracy. */
    QM_TARGET_AVX2 inline __m256 gelu8 (__m256 x) noexcept
    {
        const auto half = _mm256_set1_ps (0.5f);
        const auto u = _mm256_mul_ps (x, _mm256_set1_ps (0.70710677f));
        const auto halfErfc = _mm256_mul_ps (half, erfc8 (_mm256_andnot_ps (_mm256_set1_ps (-0.0f), u)));
        const auto negative = _mm256_cmp_ps (x, _mm256_setzero_ps(), _CMP_LT_OQ);
        const auto factor = _mm256_blendv_ps (_mm256_sub_ps (_mm256_set1_ps (1.0f), halfErfc), halfErfc, negative);
        return _mm256_mul_ps (x, factor);
    }

    QM_TARGET_AVX2 void gelu (float* x, int n) noexcept
    {
        int i = 0;
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps (x + i, gelu8 (_mm256_loadu_ps (x + i)));
        for (; i < n; ++i)
            x[i] = (std::erf (x[i] * 0.70710677f) + 1.0f) * x[i] * 0.5f;
    }

    /** ln (u) for eight u > 0, finite: u = m · 2^e with m in [√½, √2), then the single-precision Cephes
        polynomial in m − 1 and e · ln 2 in two parts. */
    QM_TARGET_AVX2 inline __m256 log8 (__m256 u) noexcept
    {
        const auto one = _mm256_set1_ps (1.0f);
        const auto bits = _mm256_castps_si256 (u);
        // m in [0.5, 1) from the mantissa, e the unbiased exponent plus one.
        auto e = _mm256_cvtepi32_ps (_mm256_sub_epi32 (_mm256_srli_epi32 (bits, 23), _mm256_set1_epi32 (126)));
        auto m = _mm256_or_ps (_mm256_castsi256_ps (_mm256_and_si256 (bits, _mm256_set1_epi32 (0x007fffff))), _mm256_set1_ps (0.5f));
        const auto belowRoot = _mm256_cmp_ps (m, _mm256_set1_ps (0.707106781186547524f), _CMP_LT_OQ);
        e = _mm256_sub_ps (e, _mm256_and_ps (one, belowRoot));
        m = _mm256_sub_ps (_mm256_add_ps (m, _mm256_and_ps (m, belowRoot)), one);

        const auto z = _mm256_mul_ps (m, m);
        auto y = _mm256_set1_ps (7.0376836292e-2f);
        y = _mm256_fmadd_ps (y, m, _mm256_set1_ps (-1.1514610310e-1f));
        y = _mm256_fmadd_ps (y, m, _mm256_set1_ps (1.1676998740e-1f));
        y = _mm256_fmadd_ps (y, m, _mm256_set1_ps (-1.2420140846e-1f));
        y = _mm256_fmadd_ps (y, m, _mm256_set1_ps (1.4249322787e-1f));
        y = _mm256_fmadd_ps (y, m, _mm256_set1_ps (-1.6668057665e-1f));
        y = _mm256_fmadd_ps (y, m, _mm256_set1_ps (2.0000714765e-1f));
        y = _mm256_fmadd_ps (y, m, _mm256_set1_ps (-2.4999993993e-1f));
        y = _mm256_fmadd_ps (y, m, _mm256_set1_ps (3.3333331174e-1f));
        y = _mm256_mul_ps (_mm256_mul_ps (y, m), z);
        y = _mm256_fmadd_ps (e, _mm256_set1_ps (-2.12194440e-4f), y);
        y = _mm256_fnmadd_ps (_mm256_set1_ps (0.5f), z, y);
        return _mm256_fmadd_ps (e, _mm256_set1_ps (0.693359375f), _mm256_add_ps (m, y));
    }

    QM_TARGET_AVX2 void log1p (float* x, int n) noexcept
    {
        const auto one = _mm256_set1_ps (1.0f);
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            const auto v = _mm256_loadu_ps (x + i);
            // Arguments ≤ −1, infinite or NaN: the library's values.
            const auto ordinary = _mm256_and_ps (_mm256_cmp_ps (v, _mm256_set1_ps (-1.0f), _CMP_GT_OQ),
                                                 _mm256_cmp_ps (v, _mm256_set1_ps (std::numeric_limits<float>::max()), _CMP_LE_OQ));
            if (_mm256_movemask_ps (ordinary) != 0xff)
            {
                for (int k = i; k < i + 8; ++k)
                    x[k] = std::log1p (x[k]);
                continue;
            }
            // ln (1 + x) = ln (u) · x / (u − 1) with u = 1 + x rounded: the quotient corrects the rounding
            // of u (and u = 1 means x itself).
            const auto u = _mm256_add_ps (one, v);
            const auto d = _mm256_sub_ps (u, one);
            const auto exact = _mm256_cmp_ps (d, _mm256_setzero_ps(), _CMP_EQ_OQ);
            const auto corrected = _mm256_div_ps (_mm256_mul_ps (log8 (u), v), _mm256_blendv_ps (d, one, exact));
            _mm256_storeu_ps (x + i, _mm256_blendv_ps (corrected, v, exact));
        }
        for (; i < n; ++i)
            x[i] = std::log1p (x[i]);
    }

    QM_TARGET_AVX2 void layerNorm (const float* in, float* out, const float* gamma, const float* beta, int n, float epsilon) noexcept
    {
        const int vectorEnd = n & ~7;
        auto s = _mm256_setzero_ps();
        for (int i = 0; i < vectorEnd; i += 8)
            s = _mm256_add_ps (s, _mm256_loadu_ps (in + i));
        float sum = horizontalSum (s);
        for (int i = vectorEnd; i < n; ++i)
            sum += in[i];
        const float mean = sum / (float) n;

        const auto m = _mm256_set1_ps (mean);
        auto q = _mm256_setzero_ps();
        for (int i = 0; i < vectorEnd; i += 8)
        {
            const auto c = _mm256_sub_ps (_mm256_loadu_ps (in + i), m);
            q = _mm256_fmadd_ps (c, c, q);
        }
        float squares = horizontalSum (q);
        for (int i = vectorEnd; i < n; ++i)
            squares += (in[i] - mean) * (in[i] - mean);
        const float variance = squares / (float) n;
        const float inverse = 1.0f / std::sqrt (variance + epsilon);

        const auto scale = _mm256_set1_ps (inverse);
        for (int i = 0; i < vectorEnd; i += 8)
        {
            const auto c = _mm256_mul_ps (_mm256_sub_ps (_mm256_loadu_ps (in + i), m), scale);
            _mm256_storeu_ps (out + i, _mm256_add_ps (_mm256_mul_ps (c, _mm256_loadu_ps (gamma + i)), _mm256_loadu_ps (beta + i)));
        }
        for (int i = vectorEnd; i < n; ++i)
            out[i] = (in[i] - mean) * inverse * gamma[i] + beta[i];
    }

    // The two loops below keep the scalar code's operations and their order (no fused multiply-adds), so
    // with σ and tanh from sigmoid8 and tanh8 they give what the AVX2 sigmoid and tanh did around them.

    QM_TARGET_AVX2 void gatedUnit (const float* z, const float* bias, const float* x, float* y, int width) noexcept
    {
        int j = 0;
        for (; j + 8 <= width; j += 8)
        {
            const auto gate = sigmoid8 (_mm256_add_ps (_mm256_loadu_ps (z + width + j), _mm256_loadu_ps (bias + width + j)));
            const auto value = _mm256_add_ps (_mm256_loadu_ps (z + j), _mm256_loadu_ps (bias + j));
            _mm256_storeu_ps (y + j, _mm256_add_ps (_mm256_mul_ps (value, gate), _mm256_loadu_ps (x + j)));
        }
        for (; j < width; ++j)
        {
            const float gate = z[width + j] + bias[width + j];
            y[j] = (z[j] + bias[j]) * (1.0f / (1.0f + std::exp (-gate))) + x[j];
        }
    }

    /** g + gh + inputBias + hiddenBias at o … o + 7, added in that order. */
    QM_TARGET_AVX2 inline __m256 gateSum (const float* g, const float* gh, const float* inputBias, const float* hiddenBias, int o) noexcept
    {
        const auto sum = _mm256_add_ps (_mm256_loadu_ps (g + o), _mm256_loadu_ps (gh + o));
        return _mm256_add_ps (_mm256_add_ps (sum, _mm256_loadu_ps (inputBias + o)), _mm256_loadu_ps (hiddenBias + o));
    }

    QM_TARGET_AVX2 void lstmCell (float* g, const float* gh, const float* inputBias, const float* hiddenBias, float* cell, float* hidden, int width) noexcept
    {
        if (width % 8 != 0)
            return portable::kernels.lstmCell (g, gh, inputBias, hiddenBias, cell, hidden, width);

        for (int j = 0; j < width; j += 8)
        {
            const auto i = sigmoid8 (gateSum (g, gh, inputBias, hiddenBias, j));
            const auto f = sigmoid8 (gateSum (g, gh, inputBias, hiddenBias, width + j));
            const auto c = tanh8 (gateSum (g, gh, inputBias, hiddenBias, 2 * width + j));
            const auto o = sigmoid8 (gateSum (g, gh, inputBias, hiddenBias, 3 * width + j));
            const auto newCell = _mm256_add_ps (_mm256_mul_ps (f, _mm256_loadu_ps (cell + j)), _mm256_mul_ps (i, c));
            _mm256_storeu_ps (cell + j, newCell);
            _mm256_storeu_ps (hidden + j, _mm256_mul_ps (o, tanh8 (newCell)));
        }
    }

    QM_TARGET_AVX2 void depthwise3 (const float* taps, const float* bias, const float* x, const float* dOld, const float* twoDOld, float* u, int width) noexcept
    {
        // Eight channels' 24 taps as three vectors, sorted into one vector per tap: blend the lanes that hold
        // tap k, then put them in channel order.
        const auto order0 = _mm256_setr_epi32 (0, 3, 6, 1, 4, 7, 2, 5);
        const auto order1 = _mm256_setr_epi32 (1, 4, 7, 2, 5, 0, 3, 6);
        const auto order2 = _mm256_setr_epi32 (2, 5, 0, 3, 6, 1, 4, 7);
        int j = 0;
        for (; j + 8 <= width; j += 8)
        {
            const float* t = taps + 3 * j;
            const auto a = _mm256_loadu_ps (t), b = _mm256_loadu_ps (t + 8), c = _mm256_loadu_ps (t + 16);
            const auto tap0 = _mm256_permutevar8x32_ps (_mm256_blend_ps (_mm256_blend_ps (a, b, 0b10010010), c, 0b00100100), order0);
            const auto tap1 = _mm256_permutevar8x32_ps (_mm256_blend_ps (_mm256_blend_ps (a, b, 0b00100100), c, 0b01001001), order1);
            const auto tap2 = _mm256_permutevar8x32_ps (_mm256_blend_ps (_mm256_blend_ps (a, b, 0b01001001), c, 0b10010010), order2);

            auto v = _mm256_add_ps (_mm256_loadu_ps (bias + j), _mm256_mul_ps (tap2, _mm256_loadu_ps (x + j)));
            if (dOld != nullptr)
                v = _mm256_add_ps (v, _mm256_mul_ps (tap1, _mm256_loadu_ps (dOld + j)));
            if (twoDOld != nullptr)
                v = _mm256_add_ps (v, _mm256_mul_ps (tap0, _mm256_loadu_ps (twoDOld + j)));
            _mm256_storeu_ps (u + j, v);
        }
        if (j < width)
            portable::depthwise3 (taps + 3 * j, bias + j, x + j, dOld != nullptr ? dOld + j : nullptr, twoDOld != nullptr ? twoDOld + j : nullptr, u + j, width - j);
    }
} // namespace

const Kernels kernels { dot, matrixVector, convolve3, temporalRow, sigmoid, tanh, gelu, log1p, layerNorm, gatedUnit, lstmCell, depthwise3 };
} // namespace pse::simd::avx2
#endif
