/*
 * Computes forward Fourier transforms of float data in three layers. The complex transform runs
 * radix 4, 2 and 3 passes over split real and imaginary arrays; the real one packs an even-length
 * frame into a half-length complex transform; the chirp one turns any length into a convolution
 * done with two complex transforms. Each plan builds the tables and buffers, and forward then runs
 * without allocating. Because forward writes to buffers held by the object, one object must not
 * run two transforms at once. AVX2 kernels replace the portable loops where the shape suits them.
 */
#include "QMFourier.h"

#include "QMSimd.h"
#include "simd/QMCpuTarget.h"
#include "simd/QMFourierKernels.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace pse
{
namespace
{
    using fourier::PassData;
    using fourier::sin60;

    constexpr double pi = 3.14159265358979323846;

    //==============================================================================
    // Portable passes. For p < m and q < s, with a_j = x[q + s (p + j m)], they write the radix-point
    // DFT b_k of the a_j, times e^(−2πi pk / (radix · m)), to y[q + s (radix · p + k)].

    void pass4Portable (const PassData& d) noexcept
    {
        // Inputs lie s · m apart and outputs s apart, so a pass cannot work in place. With m = 2
        // and s = 1, p = 1 reads 1, 3, 5, 7 and writes 4, 5, 6, 7.
        const auto m = d.m, s = d.s, sm = s * m;
        for (int p = 0; p < m; ++p)
        {
            // The factors depend on p alone, so the whole run of s values in the inner loop shares
            // them. The table holds m real parts, then m imaginary parts, for each k from 1.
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
                // Output k = 0 has the factor 1 and needs no multiplication.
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

    /** True if the AVX2 kernel of a pass handles its shape. */
    bool vectorShape (int radix, int s, int m) noexcept
    {
        // From s = 8 on, neighbouring lanes share one factor, so s only has to fill whole vectors.
        // Shorter runs mix several p in one vector and need the lane table, which exists for radix
        // 4 alone. Length 36 reaches s = 12 in its last pass, which therefore stays portable.
        if (s >= 8)
            return s % 8 == 0;
        return radix == 4 && (s == 1 || s == 4) && (s * m) % 8 == 0;
    }
} // namespace

bool QMFourier::supports (int length) noexcept
{
    // Zero must be turned away before the loop, since 0 % 2 is 0 and halving it would never end.
    if (length < 1)
        return false;
    for (const int p : { 2, 3 })
        while (length % p == 0)
            length /= p;
    return length == 1;
}

bool QMFourier::plan (int length)
{
    // Cleared first, so a refused length leaves no passes and forward returns its data unchanged.
    n = 0;
    passes.clear();
    twiddles.clear();
    laneTwiddles.clear();
    if (! supports (length))
        return false;

    int left = length, s = 1;
    while (left > 1)
    {
        // Fours go first, then at most one two, then the threes, and s · radix · m stays equal to
        // the length. For 96 the radices are 4, 4, 2, 3 with s = 1, 4, 16, 48 and m = 24, 6, 3, 1.
        const auto radix = left % 4 == 0 ? 4 : (left % 2 == 0 ? 2 : 3);
        Pass pass;
        pass.radix = radix;
        pass.m = left / radix;
        pass.s = s;
        // Positions are stored as offsets because the tables still grow, and a pointer could
        // dangle after a later push_back.
        pass.twiddle = twiddles.size();
        pass.lanes = laneTwiddles.size();

        // w^(pk) with w = e^(−2πi / (radix · m)), for k = 1 … radix − 1 and p < m.
        for (int k = 1; k < radix; ++k)
        {
            for (int part = 0; part < 2; ++part)
                for (int p = 0; p < pass.m; ++p)
                {
                    // The exponent is reduced as an integer, which keeps the angle within one turn
                    // and its rounding error small.
                    const double angle = -2.0 * pi * (double) ((long long) p * k % left) / (double) left;
                    twiddles.push_back ((float) (part == 0 ? std::cos (angle) : std::sin (angle)));
                }
        }
        if (s < 8 && vectorShape (radix, s, pass.m))
        {
            // Per block of eight lanes i = q + s p: six vectors w1r, w1i, w2r, w2i, w3r, w3i.
            const auto* w = twiddles.data() + pass.twiddle;
            // Dividing the lane index by s gives its p: with s = 4, lanes 0 to 3 of the first
            // block use p = 0 and lanes 4 to 7 use p = 1. vectorShape requires s · m to be a
            // multiple of eight, so the last block never reads past row m − 1.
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
#if QM_X86_64
    // Choosing here is possible because plan fills the lane table whatever the processor supports.
    const auto vector = simd::getLevel() >= simd::Level::avx2;
#endif

    for (const auto& pass : passes)
    {
        const PassData d { xr, xi, yr, yi, twiddles.data() + pass.twiddle, pass.m, pass.s };
#if QM_X86_64
        if (vector && vectorShape (pass.radix, pass.s, pass.m))
        {
            if (pass.radix == 4)
                fourier::avx2::pass4 (d, laneTwiddles.data() + pass.lanes);
            else if (pass.radix == 2)
                fourier::avx2::pass2 (d);
            else
                fourier::avx2::pass3 (d);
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
        // The output of this pass becomes the input of the next, and the old input is overwritten.
        std::swap (xr, yr);
        std::swap (xi, yi);
    }

    // After an odd number of passes the result sits in the work arrays and must be copied back.
    // Length 48 takes three passes (4, 4, 3) and copies; 96 takes four and does not.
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
    // Real input has a mirrored upper half, so bins past n / 2 carry nothing new: for length 1024,
    // a request for 2000 bins gives 513.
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
#if QM_X86_64
    const auto vector = simd::getLevel() >= simd::Level::avx2;
    if (vector && h % 8 == 0)
        fourier::avx2::deinterleave (frame, zr, zi, h);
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
        // Dividing x + iy by 2i gives y/2 − ix/2, so the real part of O comes from the imaginary
        // parts and the other way round.
        const float orr = 0.5f * (zi[a] - ci), oi = 0.5f * (cr - zr[a]);
        const float wr = rotationRe[(size_t) j], wi = rotationIm[(size_t) j];
        spectrum[2 * j] = er + (wr * orr - wi * oi);
        spectrum[2 * j + 1] = ei + (wr * oi + wi * orr);
    };

    // Bin 0 pairs with itself, because index h wraps to 0 and zr[h] would lie past the end.
    bin (0, 0, 0);
    const auto inner = std::min (k, h); // bins 1 … inner − 1 pair j with h − j
    int j = 1;
#if QM_X86_64
    if (vector)
        j = fourier::avx2::separate (zr, zi, rotationRe.data(), rotationIm.data(), h, inner, spectrum);
#endif
    // Continues from the bin the kernel returned, or from 1 without it.
    for (; j < inner; ++j)
        bin (j, j, h - j);
    // The top bin also uses Z[0], now with the rotation −1, which gives E[0] − O[0]. The frame 1,
    // 2, 3, 4 has E[0] = 4 and O[0] = 6, so bin 0 is 10 and bin 2 is −2.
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
    // At least N + K − 1 points keep the wrapped convolution from spilling into the wanted bins. A
    // multiple of 32 makes the first two passes radix 4 with s · m divisible by eight and every
    // later s a multiple of 16, so each pass fits a vector kernel. For N = 441 and K = 221 the
    // minimum is 661 and the size becomes 768.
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
        // The stored chirp is the conjugate of w, while the filter below needs w itself.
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
    // w is even, so w[−j] equals w[j] and goes to M − j. With N = 441 and M = 768 the lowest such
    // slot is 328, clear of the slots up to K − 1 = 220.
    for (size_t j = 1; j < (size_t) length; ++j)
    {
        filterRe[(size_t) size - j] = (float) wr[j];
        filterIm[(size_t) size - j] = (float) wi[j];
    }
    fourier.forward (filterRe.data(), filterIm.data());
    // The passes do not scale, so the inverse transform's 1 / M is put into the filter once
    // instead of into each call.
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

// Since 2jk = j² + k² − (k − j)², bin k is conj w[k] times the sum over j of x[j] · conj w[j] ·
// w[k − j]. That sum is a convolution, computed as a product of spectra.
void QMChirpFourier::forward (const float* frame, float* spectrum) noexcept
{
    const auto size = fourier.size();
    auto* xr = re.data();
    auto* xi = im.data();
    const auto* cr = chirpRe.data();
    const auto* ci = chirpIm.data();
#if QM_X86_64
    const auto vector = simd::getLevel() >= simd::Level::avx2;
#endif

    int j = 0;
#if QM_X86_64
    if (vector)
    {
        // The kernel takes whole groups of eight and the loop below the rest: for n = 441, 440 and
        // then one.
        j = n / 8 * 8;
        fourier::avx2::chirpIn (frame, cr, ci, xr, xi, j);
    }
#endif
    for (; j < n; ++j)
    {
        xr[j] = frame[j] * cr[j];
        xi[j] = frame[j] * ci[j];
    }
    // The tail still holds values from the previous call, which would otherwise enter the
    // convolution.
    std::fill (xr + n, xr + size, 0.0f);
    std::fill (xi + n, xi + size, 0.0f);
    fourier.forward (xr, xi);

    // The inverse transform as the forward one of the conjugate: conj (DFT (conj (X · F))).
#if QM_X86_64
    if (vector)
        fourier::avx2::filter (xr, xi, filterRe.data(), filterIm.data(), size);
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
#if QM_X86_64
    if (vector)
    {
        j = k / 8 * 8;
        fourier::avx2::chirpOut (xr, xi, cr, ci, spectrum, j);
    }
#endif
    for (; j < k; ++j)
    {
        // The second transform left the conjugate of the convolution, so this multiplies conj x by
        // the stored chirp: (xr − i xi)(cr + i ci). Only the first k of the values are used.
        spectrum[2 * j] = xr[j] * cr[j] + xi[j] * ci[j];
        spectrum[2 * j + 1] = xr[j] * ci[j] - xi[j] * cr[j];
    }
}
} // namespace pse
