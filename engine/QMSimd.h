#pragma once

// Vector kernels for the networks' products. Each kernel has a portable path (plain float32 loops in
// index order, simd/QMSimdPortable.cpp) and, on x86-64 with GCC or Clang, an AVX2 + FMA path
// (simd/QMSimdAvx2.cpp); QMSimd.cpp chooses once at start-up the best one the processor has, and the
// transforms (QMFourier) and the band filters ask getLevel() for the same choice. The FMA path sums in a
// different order and rounds once per multiply-add, so its results differ from the portable path by a
// few units in the last place. Nothing here allocates, locks or waits: the kernels may run on any
// thread, the audio thread included.

namespace pse::simd
{
enum class Level
{
    portable,
    avx2
};

/** The kernels in use. Any thread. */
Level getLevel() noexcept;

/** Test seam: runs the portable path (false) or the best path the processor has (true). Call it only
    while no engine processes or analyses. */
void setVectorPathsEnabled (bool enabled) noexcept;

/** Σ a[i] · b[i] for i = 0 … n − 1. */
float dot (const float* a, const float* b, int n) noexcept;

/** y[r] = Σ_c W[r][c] · x[c] over contiguous row-major rows; y must not overlap w or x. */
void matrixVector (const float* w, const float* x, float* y, int rows, int columns) noexcept;

/** Per-channel two-slope activation: m = v + bias; (m ≥ 0 ? positive : negative) · m + shift. With
    negative == nullptr it is v + bias alone. */
struct Activation
{
    const float* bias = nullptr;
    const float* negative = nullptr;
    const float* shift = nullptr;
    const float* positive = nullptr;
};

/** Three-tap convolution over positions, stride 1 or 2, no padding, then the activation per output
    channel: Y[o][k] = act_o (Σ_i Σ_j W[o][i][j] · X[i][stride · k + j]), W as [out][in][3], X and Y
    channel-major. outChannels must be a multiple of 4. scratch: inChannels · inPositions floats. */
void convolve3 (const float* kernel, const float* x, float* y, int inChannels, int outChannels, int stride, int inPositions, int outPositions, const Activation& activation, float* scratch) noexcept;

/** One channel of a residual temporal block: out[k] = c[k] + act (Σ_j (wp[j] · p[k + j − 1] + wc[j] ·
    c[k + j − 1])), inputs zero outside [0, positions), act the two-slope activation of the channel
    (all four parameters given). positions ≥ 2; out must not overlap p or c. */
void temporalRow (const float* p, const float* c, const float* wp, const float* wc, float bias, float negative, float shift, float positive, float* out, int positions) noexcept;

/** x[i] = 1 / (1 + e^−x[i]) in place. The vector path uses a polynomial exponential within a few units
    in the last place of the library's; the portable path is the library's. */
void sigmoid (float* x, int n) noexcept;

/** x[i] = tanh (x[i]) in place; accuracy as for sigmoid. */
void tanh (float* x, int n) noexcept;
} // namespace pse::simd
