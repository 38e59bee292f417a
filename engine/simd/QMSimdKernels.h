#pragma once

// The network kernels of one instruction set, as a table that QMSimd.cpp picks once at start-up. Every
// table has every entry; the portable one is the reference (plain float32 loops in index order). Not
// part of the engine's interface: only QMSimd.cpp and the kernel files include it.

#include "QMSimd.h"

namespace pse::simd
{
struct Kernels
{
    float (*dot) (const float* a, const float* b, int n) noexcept;
    void (*matrixVector) (const float* w, const float* x, float* y, int rows, int columns) noexcept;
    void (*convolve3) (const float* kernel, const float* x, float* y, int inChannels, int outChannels, int stride, int inPositions, int outPositions, const Activation& activation, float* scratch) noexcept;
    void (*temporalRow) (const float* p, const float* c, const float* wp, const float* wc, float bias, float negative, float shift, float positive, float* out, int positions) noexcept;
    void (*sigmoid) (float* x, int n) noexcept;
    void (*tanh) (float* x, int n) noexcept;
    void (*gelu) (float* x, int n) noexcept;
    void (*log1p) (float* x, int n) noexcept;
    void (*layerNorm) (const float* in, float* out, const float* gamma, const float* beta, int n, float epsilon) noexcept;
    void (*gatedUnit) (const float* z, const float* bias, const float* x, float* y, int width) noexcept;
    void (*lstmCell) (float* g, const float* gh, const float* inputBias, const float* hiddenBias, float* cell, float* hidden, int width) noexcept;
    void (*depthwise3) (const float* taps, const float* bias, const float* x, const float* dOld, const float* twoDOld, float* u, int width) noexcept;
};

/** The two-slope activation of one value: (m ≥ 0 ? positive : negative) · m + shift. */
inline float activate (float m, float negative, float shift, float positive) noexcept
{
    return (m >= 0.0f ? positive : negative) * m + shift;
}

/** The depthwise three-tap sum of a temporal row at position k (inputs zero outside 0 … last). */
inline float depthwiseAt (const float* p, const float* c, const float* wp, const float* wc, int k, int last) noexcept
{
    auto acc = wp[1] * p[k] + wc[1] * c[k];
    if (k > 0)
        acc += wp[0] * p[k - 1] + wc[0] * c[k - 1];
    if (k < last)
        acc += wp[2] * p[k + 1] + wc[2] * c[k + 1];
    return acc;
}

namespace portable
{
    extern const Kernels kernels;

    // Also the tails of vector kernels.
    void depthwise3 (const float* taps, const float* bias, const float* x, const float* dOld, const float* twoDOld, float* u, int width) noexcept;

    // Also the fallback of vector kernels for shapes they do not take.
    void convolve3 (const float* kernel, const float* x, float* y, int inChannels, int outChannels, int stride, int inPositions, int outPositions, const Activation& activation, float* scratch) noexcept;
} // namespace portable

namespace avx2
{
    /** AVX2 + FMA; only in x86-64 builds (QM_X86_64). */
    extern const Kernels kernels;
} // namespace avx2

namespace avx512
{
    /** Puts AVX-512's own kernels into a table that holds AVX2's; only in x86-64 builds (QM_X86_64). */
    void addKernels (Kernels& kernels) noexcept;
} // namespace avx512
} // namespace pse::simd
