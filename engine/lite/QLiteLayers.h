#pragma once

#include "model/QLiteModel.h"
#include "QMSimd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

/*  The layers of the Lite network. Each layer type holds its weights (filled once by the payload parser,
    read-only afterwards); state carried from frame to frame lives in separate structs owned by the
    Network. Every forward() works on caller-provided fixed-size arrays and never allocates. Plain
    float32 throughout, dot products through the vector kernels (index order on the portable path).
*/
namespace pse::lite
{
inline constexpr int lstmLayers = 2;
inline constexpr int convolutionTaps = 3;

namespace layers
{
    /** Sum of a[i] · b[i] for i = 0 … n − 1 (see simd::dot for the order). */
    inline float dot (const float* a, const float* b, int n) noexcept
    {
        return simd::dot (a, b, n);
    }

    inline float sigmoid (float z) noexcept { return 1.0f / (1.0f + std::exp (-z)); }
} // namespace layers

/** LayerNorm over Size values with the population variance: (v − μ) · (1 / √(var + ε)) · γ + β. */
template <int Size>
struct LayerNorm
{
    std::array<float, Size> gamma {}, beta {};

    /** in and out may be the same array. */
    void forward (const float* in, float* out, float epsilon) const noexcept
    {
        simd::layerNorm (in, out, gamma.data(), beta.data(), Size, epsilon);
    }
};

/** out = W · x + b with W row-major [Outputs][Inputs]. */
template <int Outputs, int Inputs>
struct Dense
{
    std::array<float, (size_t) Outputs * Inputs> weights {};
    std::array<float, Outputs> bias {};

    /** in and out must not overlap. */
    void forward (const float* in, float* out) const noexcept
    {
        simd::matrixVector (weights.data(), in, out, Outputs, Inputs);
        for (int o = 0; o < Outputs; ++o)
            out[o] += bias[(size_t) o];
    }
};

/** The past inputs of one gated block: a ring of 2·d rows of width floats, row t mod 2·d. */
struct BlockHistory
{
    int dilation = 1; // d, frames
    std::vector<float> rows;

    /** Row selection only (allocates): 2·d zero rows. */
    void configure (int frames)
    {
        dilation = frames;
        rows.assign ((size_t) 2 * (size_t) frames * (size_t) width, 0.0f);
    }

    void clear() noexcept { std::fill (rows.begin(), rows.end(), 0.0f); }

    float* row (std::uint64_t index) noexcept
    {
        return rows.data() + (size_t) (index % (std::uint64_t) (2 * dilation)) * (size_t) width;
    }
};

/** Gated residual block: dilated causal depthwise convolution over the block inputs of 2·d, d and 0
    frames ago, pointwise projection to 2·width, gated linear unit with residual, LayerNorm. */
struct GatedBlock
{
    std::array<float, (size_t) width * convolutionTaps> depthwise {}; // per channel, taps oldest first
    std::array<float, width> depthwiseBias {};
    std::array<float, (size_t) 2 * width * width> pointwise {}; // [256][128]
    std::array<float, 2 * width> gateBias {};
    LayerNorm<width> norm;

    /** x: the block input, replaced by the block output. t: frames analysed since reset. */
    void forward (float* x, BlockHistory& history, std::uint64_t t, float epsilon) const noexcept
    {
        const auto d = (std::uint64_t) history.dilation;
        const float* dOld = t >= d ? history.row (t + d) : nullptr; // input of d frames ago
        const float* twoDOld = t >= 2 * d ? history.row (t) : nullptr; // input of 2·d frames ago

        static_assert (convolutionTaps == 3);
        std::array<float, width> u;
        simd::depthwise3 (depthwise.data(), depthwiseBias.data(), x, dOld, twoDOld, u.data(), width);

        // The current input takes the row just read as the input of 2·d frames ago.
        std::copy (x, x + width, history.row (t));

        std::array<float, 2 * width> z;
        simd::matrixVector (pointwise.data(), u.data(), z.data(), 2 * width, width);

        std::array<float, width> y;
        simd::gatedUnit (z.data(), gateBias.data(), x, y.data(), width);

        norm.forward (y.data(), x, epsilon);
    }
};

/** Hidden and cell state of one LSTM layer. */
struct LstmState
{
    std::array<float, width> hidden {}, cell {};

    void clear() noexcept
    {
        hidden.fill (0.0f);
        cell.fill (0.0f);
    }
};

/** LSTM layer, gate blocks ordered input, forget, cell, output (width rows each). */
struct Lstm
{
    std::array<float, (size_t) 4 * width * width> inputWeights {}; // W_ih [512][128]
    std::array<float, (size_t) 4 * width * width> hiddenWeights {}; // W_hh [512][128]
    std::array<float, 4 * width> inputBias {}, hiddenBias {};

    /** One step from x; the new hidden state is left in state.hidden. */
    void forward (const float* x, LstmState& state) const noexcept
    {
        std::array<float, 4 * width> g, gh;
        simd::matrixVector (inputWeights.data(), x, g.data(), 4 * width, width);
        simd::matrixVector (hiddenWeights.data(), state.hidden.data(), gh.data(), 4 * width, width);
        simd::lstmCell (g.data(), gh.data(), inputBias.data(), hiddenBias.data(), state.cell.data(), state.hidden.data(), width);
    }
};

/** The 25 output values o mapped to the result: broadband amount, then 24 centred, bounded band
    deviations, all scaled by the warm-up factor of frame t (F = warmUpFrames). */
inline void outputHead (const float* o, float* result, std::uint64_t t, int warmUpFrames) noexcept
{
    const float broadbandMax = 1.0f - std::pow (10.0f, -0.75f);
    const float s = layers::sigmoid (4.0f * o[0]);
    const float e = std::tanh (o[0]) * (broadbandMax * s + 0.05f * (s - 1.0f));

    std::array<float, maskBands> h;
    std::copy (o + 1, o + 1 + maskBands, h.begin());
    simd::tanh (h.data(), maskBands);
    float sum = 0.0f;
    for (size_t k = 0; k < h.size(); ++k)
    {
        h[k] = 0.95f * h[k];
        sum += h[k];
    }
    const float mean = sum * 0.041666668f;

    float a = 1.0f;
    if (warmUpFrames > 0 && t < (std::uint64_t) warmUpFrames)
    {
        const float sine = std::sin ((float) t * 1.5707964f / (float) warmUpFrames);
        a = sine * sine;
    }

    result[0] = a * e;
    for (size_t k = 0; k < h.size(); ++k)
        result[k + 1] = a * std::max (-0.5f - e, std::min (0.95f - e, h[k] - mean));
}

/** The network tensors of a Lite payload, in payload order. */
struct Weights
{
    LayerNorm<inputSize> inputNorm;
    Dense<width, inputSize> inputDense;
    std::array<GatedBlock, numBlocks> blocks;
    std::array<Lstm, lstmLayers> lstm;
    Dense<resultSize, width> output;
};
} // namespace pse::lite
