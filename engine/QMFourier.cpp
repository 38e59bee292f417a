#include "QMFourier.h"

#include "QMSimd.h"

#include <algorithm>
#include <cmath>
#include <utility>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define QM_FOURIER_X86 1
#include <immintrin.h>
#define QM_FOURIER_AVX2 __attribute__ ((target ("avx2,fma")))
#else
#define QM_FOURIER_X86 0
#endif

namespace pse
{
namespace
{
    constexpr double pi = 3.14159265358979323846;
    constexpr float sin60 = 0.866025403784438647f; // √3 / 2

    /** The buffers and twiddles of one pass; x is read, y written. */
    struct PassData
    {
        const float* xr;
        const float* xi;
        float* yr;
        float* yi;
        const float* w; ///< per p: (radix − 1) pairs (re, im) of m values each
        int m, s;
    };

    //==============================================================================
    // Portable passes. For p < m and q < s, with a_j = x[q + s (p + j m)], they write the radix-point
    // DFT b_k of the a_j, times e^(−2πi pk / (radix · m)), to y[q + s (radix · p + k)].

    void pass4Portable (const PassData& d) noexcept
    {
        const auto m = d.m, s = d.s, sm = s * m;
        for (int p = 0; p < m; ++p)
        {
            const float w1r = d.w[p], w1i = d.w[m + p], w2r = d.w[2 * m + p], w2i = d.w[3 * m + p];
            const float w3r = d.w[4 * m + p], w3i = d.w[5 * m + p];
            for (int q = 0; q < s; ++q)
            {
                const auto i = q + s * p;
                const float ar = d.xr[i], ai = d.xi[i], br = d.xr[i + sm], bi = d.xi[i + sm];
                const float cr = d.xr[i + 2 * sm], ci = d.xi[i + 2 * sm], er = d.xr[i + 3 * sm], ei = d.xi[i + 3 * sm];
                const float apcR = ar + cr, apcI = ai + ci, amcR = ar - cr, amcI = ai - ci;
                const float bpdR = br + er, bpdI = bi + ei, bmdR = br - er, bmdI = bi - ei;

                const auto o = q + s * 4 * p;
                d.yr[o] = apcR + bpdR;
                d.yi[o] = apcI + bpdI;
                // b1 = (a − c) − i (b − d), b2 = (a + c) − (b + d), b3 = (a − c) + i (b − d)
                const float b1r = amcR + bmdI, b1i = amcI - bmdR;
                const float b2r = apcR - bpdR, b2i = apcI - bpdI;
                const float b3r = amcR - bmdI, b3i = amcI + bmdR;
                d.yr[o + s] = b1r * w1r - b1i * w1i;
                d.yi[o + s] = b1r * w1i + b1i * w1r;
                d.yr[o + 2 * s] = b2r * w2r - b2i * w2i;
                d.yi[o + 2 * s] = b2r * w2i + b2i * w2r;
                d.yr[o + 3 * s] = b3r * w3r - b3i * w3i;
                d.yi[o + 3 * s] = b3r * w3i + b3i * w3r;
            }
        }
    }

    void pass2Portable (const PassData& d) noexcept
    {
        const auto m = d.m, s = d.s, sm = s * m;
        for (int p = 0; p < m; ++p)
        {
            const float wr = d.w[p], wi = d.w[m + p];
            for (int q = 0; q < s; ++q)
            {
                const auto i = q + s * p;
                const float ar = d.xr[i], ai = d.xi[i], br = d.xr[i + sm], bi = d.xi[i + sm];
                const auto o = q + s * 2 * p;
                d.yr[o] = ar + br;
                d.yi[o] = ai + bi;
                const float dr = ar - br, di = ai - bi;
                d.yr[o + s] = dr * wr - di * wi;
                d.yi[o + s] = dr * wi + di * wr;
            }
        }
    }

    void pass3Portable (const PassData& d) noexcept
    {
        const auto m = d.m, s = d.s, sm = s * m;
        for (int p = 0; p < m; ++p)
        {
            const float w1r = d.w[p], w1i = d.w[m + p], w2r = d.w[2 * m + p], w2i = d.w[3 * m + p];
            for (int q = 0; q < s; ++q)
            {
                const auto i = q + s * p;
                const float ar = d.xr[i], ai = d.xi[i], br = d.xr[i + sm], bi = d.xi[i + sm];
                const float cr = d.xr[i + 2 * sm], ci = d.xi[i + 2 * sm];
                const float tr = br + cr, ti = bi + ci, ur = (br - cr) * sin60, ui = (bi - ci) * sin60;
                const float hr = ar - 0.5f * tr, hi = ai - 0.5f * ti;

                const auto o = q + s * 3 * p;
                d.yr[o] = ar + tr;
                d.yi[o] = ai + ti;
                // b1 = h − i u, b2 = h + i u, with h = a − (b + c) / 2 and u = (b − c) √3 / 2
                const float b1r = hr + ui, b1i = hi - ur, b2r = hr - ui, b2i = hi + ur;
                d.yr[o + s] = b1r * w1r - b1i * w1i;
                d.yi[o + s] = b1r * w1i + b1i * w1r;
                d.yr[o + 2 * s] = b2r * w2r - b2i * w2i;
                d.yi[o + 2 * s] = b2r * w2i + b2i * w2r;
            }
        }
    }

#if QM_FOURIER_X86
    //==============================================================================
    // AVX2 passes: eight consecutive i = q + s p at a time, which are consecutive in x for any s. For
    // s ≥ 8 the eight share one p, so their outputs are consecutive too and the twiddles are broadcast.
    // For s < 8 the eight span 8 / s values of p: the twiddles come per lane, and the outputs are stored
    // in groups of s (radix 4 only: s = 4 as two halves, s = 1 as a 4 × 8 transpose).

    struct Vec
    {
        __m256 r, i;
    };

    QM_FOURIER_AVX2 inline Vec load (const float* re, const float* im, int i) noexcept
    {
        return { _mm256_loadu_ps (re + i), _mm256_loadu_ps (im + i) };
    }

    QM_FOURIER_AVX2 inline Vec twiddle (Vec b, __m256 wr, __m256 wi) noexcept
    {
        return { _mm256_fmsub_ps (b.r, wr, _mm256_mul_ps (b.i, wi)), _mm256_fmadd_ps (b.r, wi, _mm256_mul_ps (b.i, wr)) };
    }

    QM_FOURIER_AVX2 inline void store (float* re, float* im, int o, Vec v) noexcept
    {
        _mm256_storeu_ps (re + o, v.r);
        _mm256_storeu_ps (im + o, v.i);
    }

    /** a0 … a3 (lane l of a_k is value k of lane l) -> 32 floats at out, in the order l0k0 l0k1 … l7k3. */
    QM_FOURIER_AVX2 inline void storeTransposed (float* out, __m256 a0, __m256 a1, __m256 a2, __m256 a3) noexcept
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
    QM_FOURIER_AVX2 inline void butterfly4 (const PassData& d, int i, __m256 w1r, __m256 w1i, __m256 w2r, __m256 w2i, __m256 w3r, __m256 w3i, Vec* b) noexcept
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

    QM_FOURIER_AVX2 void pass4Avx2 (const PassData& d, const float* lanes) noexcept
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

    QM_FOURIER_AVX2 void pass2Avx2 (const PassData& d) noexcept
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

    QM_FOURIER_AVX2 void pass3Avx2 (const PassData& d) noexcept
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
    QM_FOURIER_AVX2 void deinterleaveAvx2 (const float* frame, float* re, float* im, int half) noexcept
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
    QM_FOURIER_AVX2 inline void separateAvx2 (const float* re, const float* im, const float* rotationRe, const float* rotationIm, int half, int j, float* out) noexcept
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

    /** The chirp-z steps, eight values at a time (count a multiple of 8). */
    QM_FOURIER_AVX2 void chirpInAvx2 (const float* frame, const float* cr, const float* ci, float* re, float* im, int count) noexcept
    {
        for (int j = 0; j < count; j += 8)
        {
            const auto x = _mm256_loadu_ps (frame + j);
            _mm256_storeu_ps (re + j, _mm256_mul_ps (x, _mm256_loadu_ps (cr + j)));
            _mm256_storeu_ps (im + j, _mm256_mul_ps (x, _mm256_loadu_ps (ci + j)));
        }
    }

    QM_FOURIER_AVX2 void filterAvx2 (float* re, float* im, const float* fr, const float* fi, int count) noexcept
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
    QM_FOURIER_AVX2 void chirpOutAvx2 (const float* re, const float* im, const float* cr, const float* ci, float* out, int count) noexcept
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
#endif

    /** True if the AVX2 kernel of a pass handles its shape. */
    bool vectorShape (int radix, int s, int m) noexcept
    {
        if (s >= 8)
            return s % 8 == 0;
        return radix == 4 && (s == 1 || s == 4) && (s * m) % 8 == 0;
    }
} // namespace

bool QMFourier::supports (int length) noexcept
{
    if (length < 1)
        return false;
    for (const int p : { 2, 3 })
        while (length % p == 0)
            length /= p;
    return length == 1;
}

bool QMFourier::plan (int length)
{
    n = 0;
    passes.clear();
    twiddles.clear();
    laneTwiddles.clear();
    if (! supports (length))
        return false;

    int left = length, s = 1;
    while (left > 1)
    {
        const auto radix = left % 4 == 0 ? 4 : (left % 2 == 0 ? 2 : 3);
        Pass pass;
        pass.radix = radix;
        pass.m = left / radix;
        pass.s = s;
        pass.twiddle = twiddles.size();
        pass.lanes = laneTwiddles.size();

        // w^(pk) with w = e^(−2πi / (radix · m)), for k = 1 … radix − 1 and p < m.
        for (int k = 1; k < radix; ++k)
        {
            for (int part = 0; part < 2; ++part)
                for (int p = 0; p < pass.m; ++p)
                {
                    const double angle = -2.0 * pi * (double) ((long long) p * k % left) / (double) left;
                    twiddles.push_back ((float) (part == 0 ? std::cos (angle) : std::sin (angle)));
                }
        }
        if (s < 8 && vectorShape (radix, s, pass.m))
        {
            // Per block of eight lanes i = q + s p: six vectors w1r, w1i, w2r, w2i, w3r, w3i.
            const auto* w = twiddles.data() + pass.twiddle;
            for (int i = 0; i < s * pass.m; i += 8)
                for (int row = 0; row < 6; ++row)
                    for (int lane = 0; lane < 8; ++lane)
                        laneTwiddles.push_back (w[row * pass.m + (i + lane) / s]);
        }

        passes.push_back (pass);
        left = pass.m;
        s *= radix;
    }

    n = length;
    workRe.assign ((size_t) n, 0.0f);
    workIm.assign ((size_t) n, 0.0f);
    return true;
}

void QMFourier::forward (float* re, float* im) noexcept
{
    float *xr = re, *xi = im, *yr = workRe.data(), *yi = workIm.data();
#if QM_FOURIER_X86
    const auto vector = simd::getLevel() == simd::Level::avx2;
#endif

    for (const auto& pass : passes)
    {
        const PassData d { xr, xi, yr, yi, twiddles.data() + pass.twiddle, pass.m, pass.s };
#if QM_FOURIER_X86
        if (vector && vectorShape (pass.radix, pass.s, pass.m))
        {
            if (pass.radix == 4)
                pass4Avx2 (d, laneTwiddles.data() + pass.lanes);
            else if (pass.radix == 2)
                pass2Avx2 (d);
            else
                pass3Avx2 (d);
        }
        else
#endif
        {
            if (pass.radix == 4)
                pass4Portable (d);
            else if (pass.radix == 2)
                pass2Portable (d);
            else
                pass3Portable (d);
        }
        std::swap (xr, yr);
        std::swap (xi, yi);
    }

    if (xr != re)
        for (int j = 0; j < n; ++j)
        {
            re[j] = xr[j];
            im[j] = xi[j];
        }
}
} // namespace pse

namespace pse
{
bool QMRealFourier::plan (int length, int bins)
{
    n = k = 0;
    if (length < 2 || length % 2 != 0 || ! half.plan (length / 2))
        return false;

    n = length;
    k = std::clamp (bins, 1, n / 2 + 1);
    re.assign ((size_t) n / 2, 0.0f);
    im.assign ((size_t) n / 2, 0.0f);
    rotationRe.resize ((size_t) k);
    rotationIm.resize ((size_t) k);
    for (int j = 0; j < k; ++j)
    {
        const double angle = -2.0 * pi * (double) j / (double) n;
        rotationRe[(size_t) j] = (float) std::cos (angle);
        rotationIm[(size_t) j] = (float) std::sin (angle);
    }
    return true;
}

void QMRealFourier::forward (const float* frame, float* spectrum) noexcept
{
    // z[j] = x[2j] + i x[2j + 1] has the spectrum Z = E + i O of the even and odd samples, from which
    // X[j] = E[j] + e^(−2πij/N) O[j] with E[j] = (Z[j] + conj Z[N/2 − j]) / 2 and
    // O[j] = (Z[j] − conj Z[N/2 − j]) / 2i (indices modulo N / 2).
    const auto h = n / 2;
    auto* zr = re.data();
    auto* zi = im.data();
#if QM_FOURIER_X86
    const auto vector = simd::getLevel() == simd::Level::avx2;
    if (vector && h % 8 == 0)
        deinterleaveAvx2 (frame, zr, zi, h);
    else
#endif
        for (int j = 0; j < h; ++j)
        {
            zr[j] = frame[2 * j];
            zi[j] = frame[2 * j + 1];
        }
    half.forward (zr, zi);

    const auto bin = [&] (int j, int a, int b) noexcept {
        const float cr = zr[b], ci = -zi[b];
        const float er = 0.5f * (zr[a] + cr), ei = 0.5f * (zi[a] + ci);
        const float orr = 0.5f * (zi[a] - ci), oi = 0.5f * (cr - zr[a]);
        const float wr = rotationRe[(size_t) j], wi = rotationIm[(size_t) j];
        spectrum[2 * j] = er + (wr * orr - wi * oi);
        spectrum[2 * j + 1] = ei + (wr * oi + wi * orr);
    };

    bin (0, 0, 0);
    const auto inner = std::min (k, h); // bins 1 … inner − 1 pair j with h − j
    int j = 1;
#if QM_FOURIER_X86
    if (vector)
        for (; j + 8 <= inner; j += 8)
            separateAvx2 (zr, zi, rotationRe.data(), rotationIm.data(), h, j, spectrum + 2 * j);
#endif
    for (; j < inner; ++j)
        bin (j, j, h - j);
    if (k > h)
        bin (h, 0, 0);
}
} // namespace pse

namespace pse
{
bool QMChirpFourier::plan (int length, int bins)
{
    n = k = 0;
    if (length < 1)
        return false;

    const auto count = std::clamp (bins, 1, length / 2 + 1);
    auto size = length + count - 1;
    while (size % 32 != 0 || ! QMFourier::supports (size))
        ++size;
    fourier.plan (size);

    // w[j] = e^(iπj²/N), with j² reduced modulo 2N in integers so the angle stays exact.
    const auto chirpLength = (size_t) std::max (length, count);
    std::vector<double> wr (chirpLength), wi (chirpLength);
    for (size_t j = 0; j < chirpLength; ++j)
    {
        const auto square = (long long) j * (long long) j % (2LL * length);
        const double angle = pi * (double) square / (double) length;
        wr[j] = std::cos (angle);
        wi[j] = std::sin (angle);
    }
    // Padded to a multiple of eight values for the vector loops.
    const auto padded = (chirpLength + 7) / 8 * 8;
    chirpRe.assign (padded, 0.0f);
    chirpIm.assign (padded, 0.0f);
    for (size_t j = 0; j < chirpLength; ++j)
    {
        chirpRe[j] = (float) wr[j];
        chirpIm[j] = (float) -wi[j];
    }

    // The filter w[j] for j = −(N − 1) … K − 1, wrapped around M, and its spectrum divided by M.
    filterRe.assign ((size_t) size, 0.0f);
    filterIm.assign ((size_t) size, 0.0f);
    for (size_t j = 0; j < (size_t) count; ++j)
    {
        filterRe[j] = (float) wr[j];
        filterIm[j] = (float) wi[j];
    }
    for (size_t j = 1; j < (size_t) length; ++j)
    {
        filterRe[(size_t) size - j] = (float) wr[j];
        filterIm[(size_t) size - j] = (float) wi[j];
    }
    fourier.forward (filterRe.data(), filterIm.data());
    for (size_t j = 0; j < (size_t) size; ++j)
    {
        filterRe[j] /= (float) size;
        filterIm[j] /= (float) size;
    }

    re.assign ((size_t) size, 0.0f);
    im.assign ((size_t) size, 0.0f);
    n = length;
    k = count;
    return true;
}

void QMChirpFourier::forward (const float* frame, float* spectrum) noexcept
{
    const auto size = fourier.size();
    auto* xr = re.data();
    auto* xi = im.data();
    const auto* cr = chirpRe.data();
    const auto* ci = chirpIm.data();
#if QM_FOURIER_X86
    const auto vector = simd::getLevel() == simd::Level::avx2;
#endif

    int j = 0;
#if QM_FOURIER_X86
    if (vector)
    {
        j = n / 8 * 8;
        chirpInAvx2 (frame, cr, ci, xr, xi, j);
    }
#endif
    for (; j < n; ++j)
    {
        xr[j] = frame[j] * cr[j];
        xi[j] = frame[j] * ci[j];
    }
    std::fill (xr + n, xr + size, 0.0f);
    std::fill (xi + n, xi + size, 0.0f);
    fourier.forward (xr, xi);

    // The inverse transform as the forward one of the conjugate: conj (DFT (conj (X · F))).
#if QM_FOURIER_X86
    if (vector)
        filterAvx2 (xr, xi, filterRe.data(), filterIm.data(), size);
    else
#endif
        for (j = 0; j < size; ++j)
        {
            const float ar = xr[j], ai = xi[j], fr = filterRe[(size_t) j], fi = filterIm[(size_t) j];
            xr[j] = ar * fr - ai * fi;
            xi[j] = -(ar * fi + ai * fr);
        }
    fourier.forward (xr, xi);

    j = 0;
#if QM_FOURIER_X86
    if (vector)
    {
        j = k / 8 * 8;
        chirpOutAvx2 (xr, xi, cr, ci, spectrum, j);
    }
#endif
    for (; j < k; ++j)
    {
        spectrum[2 * j] = xr[j] * cr[j] + xi[j] * ci[j];
        spectrum[2 * j + 1] = xr[j] * ci[j] - xi[j] * cr[j];
    }
}
} // namespace pse
