#include "simd/QMCpuTarget.h"
#include "simd/QMFilterKernels.h"

// The band filters' AVX2 kernels. Both keep the scalar filters' arithmetic exactly (no fused
// multiply-adds), so their samples equal the per-sample loops'.

#if QM_X86_64
namespace pse::filters::avx2
{
/** Audio thread: n samples in place through the 24 band filters, bands across three vectors. The
    band arithmetic is that of filterSample (no fused multiply-adds); the broadband term comes first,
    then the band outputs summed as three vectors and across lanes. AVX2 only (no FMA). */
namespace
{
    template <bool Ramp>
    QM_TARGET_AVX2 void bandLanesOf (float* x, int n, const float* c, float* gains, const float* increments, float* s1, float* s2) noexcept
    {
        __m256 v1[3], v2[3], g[3], inc[3];
        for (int j = 0; j < 3; ++j)
        {
            v1[j] = _mm256_loadu_ps (s1 + 8 * j);
            v2[j] = _mm256_loadu_ps (s2 + 8 * j);
            g[j] = _mm256_loadu_ps (gains + 1 + 8 * j);
            inc[j] = _mm256_loadu_ps (increments + 1 + 8 * j);
        }
        float g0 = gains[0];

        for (int i = 0; i < n; ++i)
        {
            if constexpr (Ramp)
            {
                g0 += increments[0];
                for (int j = 0; j < 3; ++j)
                    g[j] = _mm256_add_ps (g[j], inc[j]);
            }

            const float in = x[i];
            const auto xv = _mm256_set1_ps (in);
            __m256 t[3];
            for (int j = 0; j < 3; ++j)
            {
                const auto y = _mm256_add_ps (_mm256_mul_ps (_mm256_load_ps (c + 8 * j), xv), v1[j]);
                v1[j] = _mm256_add_ps (_mm256_sub_ps (_mm256_mul_ps (_mm256_load_ps (c + 24 + 8 * j), xv),
                                                      _mm256_mul_ps (_mm256_load_ps (c + 72 + 8 * j), y)),
                                       v2[j]);
                v2[j] = _mm256_sub_ps (_mm256_mul_ps (_mm256_load_ps (c + 48 + 8 * j), xv),
                                       _mm256_mul_ps (_mm256_load_ps (c + 96 + 8 * j), y));
                t[j] = _mm256_mul_ps (g[j], y);
            }

            const auto sum8 = _mm256_add_ps (_mm256_add_ps (t[0], t[1]), t[2]);
            auto sum4 = _mm_add_ps (_mm256_castps256_ps128 (sum8), _mm256_extractf128_ps (sum8, 1));
            sum4 = _mm_add_ps (sum4, _mm_movehl_ps (sum4, sum4));
            sum4 = _mm_add_ss (sum4, _mm_movehdup_ps (sum4));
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

QM_TARGET_AVX2 void bandLanes (bool ramp, float* x, int n, const float* c, float* gains, const float* increments, float* s1, float* s2) noexcept
{
    if (ramp)
        bandLanesOf<true> (x, n, c, gains, increments, s1, s2);
    else
        bandLanesOf<false> (x, n, c, gains, increments, s1, s2);
}

/** Audio thread: n samples in place through bells [first, first + 32), as a wavefront: at step t,
    lane j runs bell first + j on sample t − j. Every lane does exactly what bell() does, in the same
    order and without fused multiply-adds, so the samples are identical to the per-sample chain.
    AVX2 only (no FMA). */
namespace
{
    template <bool Ramp>
    QM_TARGET_AVX2 void bellWavefrontOf (float* x, int n, float* const coefficients[4], const float* const increments[4], float* const states[2]) noexcept
    {
        constexpr int L = wavefrontLanes, V = L / 8;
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

QM_TARGET_AVX2 void bellWavefront (bool ramp, float* x, int n, float* const coefficients[4], const float* const increments[4], float* const states[2]) noexcept
{
    if (ramp)
        bellWavefrontOf<true> (x, n, coefficients, increments, states);
    else
        bellWavefrontOf<false> (x, n, coefficients, increments, states);
}
} // namespace pse::filters::avx2
#endif
