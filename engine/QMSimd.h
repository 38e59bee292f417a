#pragma once

// Vector kernels for the networks: the products and the element-wise steps around them. Each kernel has a
// portable path (plain float32 loops in index order, simd/QMSimdPortable.cpp) and, on x86-64 with GCC or
// Clang, an AVX2 + FMA path (simd/QMSimdAvx2.cpp) and an AVX-512 table (simd/QMSimdAvx512.cpp: its own
// products, AVX2's other kernels). QMSimd.cpp chooses the level once at start-up, and the transforms
// (QMFourier) and the band filters ask getLevel() for the same choice. The FMA paths sum in a different
// order and round once per multiply-add, so their results differ from the portable path by a few units
// in the last place. Nothing here allocates, locks or waits: the kernels may run on any thread, the
// audio thread included.

namespace pse::simd
{
/** The instruction sets with kernels of their own, in ascending order: each level's processors run
    the ones before it. */
enum class Level
{
    portable,
    avx2, ///< AVX2 + FMA
    avx512 ///< AVX-512 F, VL, DQ on top of AVX2 (the kernels without a version of their own run AVX2's)
};

/** The kernels in use. Any thread. */
Level getLevel() noexcept;

/** The best level this processor runs. Start-up chooses it, but for AVX-512, whose kernels have not
    measured faster than AVX2's yet: with AVX-512 the engines run AVX2. Any thread. */
Level getBestLevel() noexcept;

/** Test and benchmark seam: runs the given level's kernels, or the best the processor has below it.
    Call it only while no engine processes or analyses. */
void setLevel (Level level) noexcept;

/** Test seam: runs the portable path (false) or the level start-up chose (true); as setLevel. */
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

/** The exact (erf) GELU in place: x[i] = x[i] · (1 + erf (x[i] / √2)) / 2. The vector path takes erfc
    from a rational-exponential approximation (relative error below 1.2e-7) and the polynomial
    exponential, within 1e-6 · |x| of the exact value; the portable path is the library's erf. */
void gelu (float* x, int n) noexcept;

/** x[i] = ln (1 + x[i]) in place. The vector path uses a polynomial logarithm with the correction that
    keeps small arguments exact to a few units in the last place (arguments ≤ −1, infinite or NaN go to
    the library's); the portable path is the library's. */
void log1p (float* x, int n) noexcept;

/** LayerNorm over n values with the population variance: out[i] = (in[i] − μ) · (1 / √(var + ε)) ·
    gamma[i] + beta[i]. in and out may be the same array. The vector path sums in eight lanes. */
void layerNorm (const float* in, float* out, const float* gamma, const float* beta, int n, float epsilon) noexcept;

/** The gated linear unit of a residual block over `width` channels: with z of 2 · width values and
    bias of 2 · width, y[j] = (z[j] + bias[j]) · σ(z[width + j] + bias[width + j]) + x[j]. y must not
    overlap z; it may be x. */
void gatedUnit (const float* z, const float* bias, const float* x, float* y, int width) noexcept;

/** The dilated causal depthwise convolution of a gated block over `width` channels, taps as [width][3]
    oldest first: u[j] = bias[j] + taps[3j + 2] · x[j], then + taps[3j + 1] · dOld[j] and + taps[3j] ·
    twoDOld[j] for the inputs that exist (dOld or twoDOld null: none yet). Plain multiplies and adds in that
    order on every path, so every path gives the same values. */
void depthwise3 (const float* taps, const float* bias, const float* x, const float* dOld, const float* twoDOld, float* u, int width) noexcept;

/** One LSTM step after its two products: g (4 · width: input, forget, cell, output blocks) becomes
    g + gh + inputBias + hiddenBias, then σ, σ, tanh, σ; cell = f · cell + i · g; hidden = o · tanh (cell).
    g is overwritten. */
void lstmCell (float* g, const float* gh, const float* inputBias, const float* hiddenBias, float* cell, float* hidden, int width) noexcept;
} // namespace pse::simd
