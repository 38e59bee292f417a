#include "simd/QMCpuTarget.h"
#include "simd/QMFourierKernels.h"

// The transforms' AVX2 + FMA kernels.

#if QM_X86_64
namespace pse::fourier::avx2
{
//==============================================================================
// AVX2 passes: eight consecutive i = q + s p at a time, which are consecutive in x for any s. For
// s ≥ 8 the eight share one p, so their outputs are consecutive too and the twiddles are broadcast.
// For s < 8 the eight span 8 / s values of p: the twiddles come per lane, and the outputs are stored
// in groups of s (radix 4 only: s = 4 as two halves, s = 1 as a 4 × 8 transpose).

struct Vec
{
    __m256 r, i;
};

static QM_TARGET_AVX2 inline Vec load (const float* re, const float* im, int i) noexcept
{
    return { _mm256_loadu_ps (re + i), _mm256_loadu_ps (im + i) };
}

static QM_TARGET_AVX2 inline Vec twiddle (Vec b, __m256 wr, __m256 wi) noexcept
{
    return { _mm256_fmsub_ps (b.r, wr, _mm256_mul_ps (b.i, wi)), _mm256_fmadd_ps (b.r, wi, _mm256_mul_ps (b.i, wr)) };
}

static QM_TARGET_AVX2 inline void store (float* re, float* im, int o, Vec v) noexcept
{
    _mm256_storeu_ps (re + o, v.r);
    _mm256_storeu_ps (im + o, v.i);
}

/** a0 … a3 (lane l of a_k is value k of lane l) -> 32 floats at out, in the order l0k0 l0k1 … l7k3. */
static QM_TARGET_AVX2 inline void storeTransposed (float* out, __m256 a0, __m256 a1, __m256 a2, __m256 a3) noexcept
{
    const auto t0 = _mm256_unpacklo_ps (a0, a1), t1 = _mm256_unpackhi_ps (a0, a1);
    const auto t2 = _mm256_unpacklo_ps (a2, a3), t3 = _mm256_unpackhi_ps (a2, a3);
    const auto u0 = _mm256_shuffle_ps (t0, t2, 0x44), u1 = _mm256_shuffle_ps (t0, t2, 0xee);
    const auto u2 = _mm256_shuffle_ps (t1, t3, 0x44), u3 = _mm256_shuffle_ps (t1, t3, 0xee);
    _mm256_storeu_ps (out, _mm256_permute2f128_ps (u0, u1, 0x20));
    _mm256_storeu_ps (out + 8, _mm256_permute2f128_ps (u2, u3, 0x20));
    _mm256_storeu_ps (out + 16, _mm256_permute2f128_ps (u0, u1, 0x31));
    _mm256_storeu_ps (out + 24, _mm256_permute2f128_ps (u2, u3, 0x31));
}

/** Radix 4 over eight lanes starting at i: returns b0 and the twiddled b1 … b3. */
static QM_TARGET_AVX2 inline void butterfly4 (const PassData& d, int i, __m256 w1r, __m256 w1i, __m256 w2r, __m256 w2i, __m256 w3r, __m256 w3i, Vec* b) noexcept
{
    const auto sm = d.s * d.m;
    const auto a = load (d.xr, d.xi, i), bb = load (d.xr, d.xi, i + sm);
    const auto c = load (d.xr, d.xi, i + 2 * sm), e = load (d.xr, d.xi, i + 3 * sm);
    const auto apcR = _mm256_add_ps (a.r, c.r), apcI = _mm256_add_ps (a.i, c.i);
    const auto amcR = _mm256_sub_ps (a.r, c.r), amcI = _mm256_sub_ps (a.i, c.i);
    const auto bpdR = _mm256_add_ps (bb.r, e.r), bpdI = _mm256_add_ps (bb.i, e.i);
    const auto bmdR = _mm256_sub_ps (bb.r, e.r), bmdI = _mm256_sub_ps (bb.i, e.i);
    b[0] = { _mm256_add_ps (apcR, bpdR), _mm256_add_ps (apcI, bpdI) };
    b[1] = twiddle ({ _mm256_add_ps (amcR, bmdI), _mm256_sub_ps (amcI, bmdR) }, w1r, w1i);
    b[2] = twiddle ({ _mm256_sub_ps (apcR, bpdR), _mm256_sub_ps (apcI, bpdI) }, w2r, w2i);
    b[3] = twiddle ({ _mm256_sub_ps (amcR, bmdI), _mm256_add_ps (amcI, bmdR) }, w3r, w3i);
}

QM_TARGET_AVX2 void pass4 (const PassData& d, const float* lanes) noexcept
{
    const auto m = d.m, s = d.s, sm = s * m;
    Vec b[4];
    if (s >= 8)
    {
        for (int p = 0; p < m; ++p)
        {
            const auto w1r = _mm256_broadcast_ss (d.w + p), w1i = _mm256_broadcast_ss (d.w + m + p);
            const auto w2r = _mm256_broadcast_ss (d.w + 2 * m + p), w2i = _mm256_broadcast_ss (d.w + 3 * m + p);
            const auto w3r = _mm256_broadcast_ss (d.w + 4 * m + p), w3i = _mm256_broadcast_ss (d.w + 5 * m + p);
            for (int q = 0; q < s; q += 8)
            {
                butterfly4 (d, q + s * p, w1r, w1i, w2r, w2i, w3r, w3i, b);
                const auto o = q + s * 4 * p;
                for (int k = 0; k < 4; ++k)
                    store (d.yr, d.yi, o + k * s, b[k]);
            }
        }
        return;
    }

    for (int i = 0; i < sm; i += 8)
    {
        const auto* w = lanes + 6 * i;
        butterfly4 (d, i, _mm256_loadu_ps (w), _mm256_loadu_ps (w + 8), _mm256_loadu_ps (w + 16), _mm256_loadu_ps (w + 24), _mm256_loadu_ps (w + 32), _mm256_loadu_ps (w + 40), b);
        if (s == 1)
        {
            storeTransposed (d.yr + 4 * i, b[0].r, b[1].r, b[2].r, b[3].r);
            storeTransposed (d.yi + 4 * i, b[0].i, b[1].i, b[2].i, b[3].i);
            continue;
        }
        // s = 4: lanes 0-3 belong to p = i / 4, lanes 4-7 to the next p, 16 outputs further on.
        const auto o = 4 * i;
        for (int k = 0; k < 4; ++k)
        {
            _mm_storeu_ps (d.yr + o + 4 * k, _mm256_castps256_ps128 (b[k].r));
            _mm_storeu_ps (d.yi + o + 4 * k, _mm256_castps256_ps128 (b[k].i));
            _mm_storeu_ps (d.yr + o + 16 + 4 * k, _mm256_extractf128_ps (b[k].r, 1));
            _mm_storeu_ps (d.yi + o + 16 + 4 * k, _mm256_extractf128_ps (b[k].i, 1));
        }
    }
}

QM_TARGET_AVX2 void pass2 (const PassData& d) noexcept
{
    const auto m = d.m, s = d.s, sm = s * m;
    for (int p = 0; p < m; ++p)
    {
        const auto wr = _mm256_broadcast_ss (d.w + p), wi = _mm256_broadcast_ss (d.w + m + p);
        for (int q = 0; q < s; q += 8)
        {
            const auto i = q + s * p;
            const auto a = load (d.xr, d.xi, i), b = load (d.xr, d.xi, i + sm);
            const auto o = q + s * 2 * p;
            store (d.yr, d.yi, o, { _mm256_add_ps (a.r, b.r), _mm256_add_ps (a.i, b.i) });
            store (d.yr, d.yi, o + s, twiddle ({ _mm256_sub_ps (a.r, b.r), _mm256_sub_ps (a.i, b.i) }, wr, wi));
        }
    }
}

QM_TARGET_AVX2 void pass3 (const PassData& d) noexcept
{
    const auto m = d.m, s = d.s, sm = s * m;
    const auto half = _mm256_set1_ps (0.5f), root = _mm256_set1_ps (sin60);
    for (int p = 0; p < m; ++p)
    {
        const auto w1r = _mm256_broadcast_ss (d.w + p), w1i = _mm256_broadcast_ss (d.w + m + p);
        const auto w2r = _mm256_broadcast_ss (d.w + 2 * m + p), w2i = _mm256_broadcast_ss (d.w + 3 * m + p);
        for (int q = 0; q < s; q += 8)
        {
            const auto i = q + s * p;
            const auto a = load (d.xr, d.xi, i), b = load (d.xr, d.xi, i + sm), c = load (d.xr, d.xi, i + 2 * sm);
            const auto tr = _mm256_add_ps (b.r, c.r), ti = _mm256_add_ps (b.i, c.i);
            const auto ur = _mm256_mul_ps (_mm256_sub_ps (b.r, c.r), root), ui = _mm256_mul_ps (_mm256_sub_ps (b.i, c.i), root);
            const auto hr = _mm256_fnmadd_ps (half, tr, a.r), hi = _mm256_fnmadd_ps (half, ti, a.i);
            const auto o = q + s * 3 * p;
            store (d.yr, d.yi, o, { _mm256_add_ps (a.r, tr), _mm256_add_ps (a.i, ti) });
            store (d.yr, d.yi, o + s, twiddle ({ _mm256_add_ps (hr, ui), _mm256_sub_ps (hi, ur) }, w1r, w1i));
            store (d.yr, d.yi, o + 2 * s, twiddle ({ _mm256_sub_ps (hr, ui), _mm256_add_ps (hi, ur) }, w2r, w2i));
        }
    }
}

/** re[j] = frame[2j], im[j] = frame[2j + 1] for j < half (a multiple of 8). */
QM_TARGET_AVX2 void deinterleave (const float* frame, float* re, float* im, int half) noexcept
{
    for (int j = 0; j < half; j += 8)
    {
        const auto a = _mm256_loadu_ps (frame + 2 * j), b = _mm256_loadu_ps (frame + 2 * j + 8);
        // [a0 a2 b0 b2 | a4 a6 b4 b6] -> [a0 a2 a4 a6 b0 b2 b4 b6]
        const auto even = _mm256_castpd_ps (_mm256_permute4x64_pd (_mm256_castps_pd (_mm256_shuffle_ps (a, b, 0x88)), 0xd8));
        const auto odd = _mm256_castpd_ps (_mm256_permute4x64_pd (_mm256_castps_pd (_mm256_shuffle_ps (a, b, 0xdd)), 0xd8));
        _mm256_storeu_ps (re + j, even);
        _mm256_storeu_ps (im + j, odd);
    }
}

/** Bins j … j + 7 of the real transform (1 ≤ j, j + 7 < half) as eight (re, im) pairs at out. */
static QM_TARGET_AVX2 inline void separate8 (const float* re, const float* im, const float* rotationRe, const float* rotationIm, int half, int j, float* out) noexcept
{
    const auto reverse = _mm256_setr_epi32 (7, 6, 5, 4, 3, 2, 1, 0);
    const auto halfScale = _mm256_set1_ps (0.5f);
    const auto zr = _mm256_loadu_ps (re + j), zi = _mm256_loadu_ps (im + j);
    // conj Z[half − j − l] for lanes l = 0 … 7
    const auto cr = _mm256_permutevar8x32_ps (_mm256_loadu_ps (re + half - j - 7), reverse);
    const auto ci = _mm256_sub_ps (_mm256_setzero_ps(), _mm256_permutevar8x32_ps (_mm256_loadu_ps (im + half - j - 7), reverse));
    const auto er = _mm256_mul_ps (halfScale, _mm256_add_ps (zr, cr)), ei = _mm256_mul_ps (halfScale, _mm256_add_ps (zi, ci));
    const auto orr = _mm256_mul_ps (halfScale, _mm256_sub_ps (zi, ci)), oi = _mm256_mul_ps (halfScale, _mm256_sub_ps (cr, zr));
    const auto wr = _mm256_loadu_ps (rotationRe + j), wi = _mm256_loadu_ps (rotationIm + j);
    const auto xr = _mm256_add_ps (er, _mm256_fmsub_ps (wr, orr, _mm256_mul_ps (wi, oi)));
    const auto xi = _mm256_add_ps (ei, _mm256_fmadd_ps (wr, oi, _mm256_mul_ps (wi, orr)));
    // Interleave: [r0 i0 r1 i1 | r4 i4 r5 i5], [r2 i2 r3 i3 | r6 i6 r7 i7]
    const auto lo = _mm256_unpacklo_ps (xr, xi), hi = _mm256_unpackhi_ps (xr, xi);
    _mm256_storeu_ps (out, _mm256_permute2f128_ps (lo, hi, 0x20));
    _mm256_storeu_ps (out + 8, _mm256_permute2f128_ps (lo, hi, 0x31));
}

QM_TARGET_AVX2 int separate (const float* re, const float* im, const float* rotationRe, const float* rotationIm, int half, int inner, float* spectrum) noexcept
{
    int j = 1;
    for (; j + 8 <= inner; j += 8)
        separate8 (re, im, rotationRe, rotationIm, half, j, spectrum + 2 * j);
    return j;
}

/** The chirp-z steps, eight values at a time (count a multiple of 8). */
QM_TARGET_AVX2 void chirpIn (const float* frame, const float* cr, const float* ci, float* re, float* im, int count) noexcept
{
    for (int j = 0; j < count; j += 8)
    {
        const auto x = _mm256_loadu_ps (frame + j);
        _mm256_storeu_ps (re + j, _mm256_mul_ps (x, _mm256_loadu_ps (cr + j)));
        _mm256_storeu_ps (im + j, _mm256_mul_ps (x, _mm256_loadu_ps (ci + j)));
    }
}

QM_TARGET_AVX2 void filter (float* re, float* im, const float* fr, const float* fi, int count) noexcept
{
    const auto zero = _mm256_setzero_ps();
    for (int j = 0; j < count; j += 8)
    {
        const auto xr = _mm256_loadu_ps (re + j), xi = _mm256_loadu_ps (im + j);
        const auto wr = _mm256_loadu_ps (fr + j), wi = _mm256_loadu_ps (fi + j);
        _mm256_storeu_ps (re + j, _mm256_fmsub_ps (xr, wr, _mm256_mul_ps (xi, wi)));
        _mm256_storeu_ps (im + j, _mm256_sub_ps (zero, _mm256_fmadd_ps (xr, wi, _mm256_mul_ps (xi, wr))));
    }
}

/** out[j] = conj (R[j]) · conj (w[j]) as (re, im) pairs. */
QM_TARGET_AVX2 void chirpOut (const float* re, const float* im, const float* cr, const float* ci, float* out, int count) noexcept
{
    for (int j = 0; j < count; j += 8)
    {
        const auto rr = _mm256_loadu_ps (re + j), ri = _mm256_loadu_ps (im + j);
        const auto wr = _mm256_loadu_ps (cr + j), wi = _mm256_loadu_ps (ci + j);
        const auto xr = _mm256_fmadd_ps (rr, wr, _mm256_mul_ps (ri, wi));
        const auto xi = _mm256_fmsub_ps (rr, wi, _mm256_mul_ps (ri, wr));
        const auto lo = _mm256_unpacklo_ps (xr, xi), hi = _mm256_unpackhi_ps (xr, xi);
        _mm256_storeu_ps (out + 2 * j, _mm256_permute2f128_ps (lo, hi, 0x20));
        _mm256_storeu_ps (out + 2 * j + 8, _mm256_permute2f128_ps (lo, hi, 0x31));
    }
}
} // namespace pse::fourier::avx2
#endif
