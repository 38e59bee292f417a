#pragma once

// The kernels of QMFourier's passes and of its real-input and chirp-z steps per instruction set, for
// QMFourier.cpp, which runs the portable loops itself and picks these by simd::getLevel(). Not part of
// the engine's interface.

namespace pse::fourier
{
inline constexpr float sin60 = 0.866025403784438647f; // √3 / 2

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

/** AVX2 + FMA, eight values at a time; only in x86-64 builds (QM_X86_64). For p < m and q < s, with
    a_j = x[q + s (p + j m)], a pass writes the radix-point DFT b_k of the a_j, times
    e^(−2πi pk / (radix · m)), to y[q + s (radix · p + k)]. */
namespace avx2
{
    /** Radix 4; for s < 8 (s = 1 or 4) lanes holds the twiddles per lane. */
    void pass4 (const PassData& d, const float* lanes) noexcept;
    void pass2 (const PassData& d) noexcept;
    void pass3 (const PassData& d) noexcept;

    /** re[j] = frame[2j], im[j] = frame[2j + 1] for j < half (a multiple of 8). */
    void deinterleave (const float* frame, float* re, float* im, int half) noexcept;

    /** The real transform's bins 1 … from the half-length transform, eight at a time while they stay below
        inner, written to spectrum as (re, im) pairs at their places; returns the first bin not written. */
    int separate (const float* re, const float* im, const float* rotationRe, const float* rotationIm, int half, int inner, float* spectrum) noexcept;

    /** The chirp-z steps, eight values at a time (count a multiple of 8). */
    void chirpIn (const float* frame, const float* cr, const float* ci, float* re, float* im, int count) noexcept;
    void filter (float* re, float* im, const float* fr, const float* fi, int count) noexcept;
    /** out[j] = conj (R[j]) · conj (w[j]) as (re, im) pairs. */
    void chirpOut (const float* re, const float* im, const float* cr, const float* ci, float* out, int count) noexcept;
} // namespace avx2
} // namespace pse::fourier
