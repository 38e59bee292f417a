#pragma once

// The layers of the Full network, as small value types. Weights are read-only views into the loaded
// tensor area; every buffer a layer writes is owned and sized by the caller before processing starts,
// so nothing here allocates. All arithmetic is plain float32.

#include "QMSimd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace pse::full
{
/** Fixed shape of one encoder stage (three-tap kernels, no padding). */
struct StageShape
{
    int inChannels, outChannels, stride, inPositions, outPositions;
};

inline constexpr int numStages = 7;
inline constexpr int numTemporalStages = 6; // stage 7 has no temporal blocks
inline constexpr int blocksPerStage = 5;
inline constexpr int dilations[blocksPerStage] = { 1, 2, 4, 8, 16 };

inline constexpr StageShape stageShapes[numStages] = {
    { 2, 32, 1, 513, 511 },
    { 32, 32, 2, 511, 255 },
    { 32, 32, 2, 255, 127 },
    { 32, 32, 2, 127, 63 },
    { 32, 32, 2, 63, 31 },
    { 32, 64, 2, 31, 15 },
    { 64, 128, 2, 15, 7 },
};

inline constexpr int planePositions = 513; // 512 bins plus one zero
inline constexpr int scratchSize = 32 * 511;
inline constexpr int hidden = 192;
inline constexpr int decoderInputs = 64;
inline constexpr int decoderHidden = 128;
inline constexpr int curvePoints = 257;
inline constexpr int bottleneckPositions[6] = { 0, 1, 2, 4, 5, 6 }; // stage-7 position 3 is not used
inline constexpr int bottleneckInputs = 6 * 128;
inline constexpr float gateClamp = 7.0f;
inline constexpr float minimumGain = 0.031622775f; // -30 dB

//==============================================================================
/** Per-channel two-slope activation: m = x + bias; y = (m >= 0 ? positive : negative) · m + shift.
    With negative == nullptr it is the bias-only form y = x + bias. */
struct ChannelActivation
{
    const float* bias = nullptr;
    const float* negative = nullptr;
    const float* shift = nullptr;
    const float* positive = nullptr;

    /** x: channels × positions, channel-major. */
    void apply (float* x, int channels, int positions) const noexcept
    {
        for (int q = 0; q < channels; ++q)
        {
            float* row = x + q * positions;
            const auto b = bias[q];

            if (negative == nullptr)
            {
                for (int k = 0; k < positions; ++k)
                    row[k] = row[k] + b;
                continue;
            }

            const auto neg = negative[q], pos = positive[q], sh = shift[q];
            for (int k = 0; k < positions; ++k)
            {
                const auto m = row[k] + b;
                row[k] = (m >= 0.0f ? pos : neg) * m + sh;
            }
        }
    }
};

//==============================================================================
/** Strided three-tap convolution over positions: Y[o][k] = Σ_i Σ_j W[o][i][j] · X[i][stride·k + j]. */
struct ConvStage
{
    StageShape shape {};
    const float* kernel = nullptr; // [out][in][3]
    ChannelActivation activation;

    /** Worker thread. x: inChannels × inPositions; y: outChannels × outPositions; scratch: inChannels ×
        inPositions floats. Convolution then activation. */
    void process (const float* x, float* y, float* scratch) const noexcept
    {
        const simd::Activation a { activation.bias, activation.negative, activation.shift, activation.positive };
        simd::convolve3 (kernel, x, y, shape.inChannels, shape.outChannels, shape.stride, shape.inPositions, shape.outPositions, a, scratch);
    }
};

//==============================================================================
/** Residual block looking back `dilation` frames: V = past ⊛ P + current ⊛ Y (depthwise, three taps,
    zero outside the stage), output Y + activation (V). The caller keeps the block's last `dilation`
    inputs (see TemporalHistory). */
struct TemporalBlock
{
    int dilation = 1;
    const float* past = nullptr; // [ch][3]
    const float* current = nullptr; // [ch][3]
    ChannelActivation activation;

    /** Message thread, after decoding: true if the block is exactly the identity (zero taps, bias and
        shift, finite slopes give V = 0 and an output equal to the input), so that it needs neither its
        arithmetic nor a history. */
    bool isIdentity (int channels) const noexcept
    {
        const auto zero = [] (const float* v, int n)
        { return std::all_of (v, v + n, [] (float a) { return a == 0.0f; }); };
        const auto finite = [] (const float* v, int n)
        { return std::all_of (v, v + n, [] (float a) { return std::isfinite (a); }); };
        return zero (past, 3 * channels) && zero (current, 3 * channels) && zero (activation.bias, channels)
            && zero (activation.shift, channels) && finite (activation.negative, channels)
            && finite (activation.positive, channels);
    }

    /** Worker thread. y: this frame's block input; before: the block input of `dilation` frames ago;
        out: the block output. All channels × positions; out overlaps neither input. */
    void process (const float* y, const float* before, float* out, int channels, int positions) const noexcept
    {
        for (int q = 0; q < channels; ++q)
        {
            const auto offset = q * positions;
            simd::temporalRow (before + offset, y + offset, past + q * 3, current + q * 3, activation.bias[q], activation.negative[q], activation.shift[q], activation.positive[q], out + offset, positions);
        }
    }
};

/** The last `dilation` inputs of one temporal block, plus one spare buffer for the next input. Buffers
    are never copied: after a frame the buffer holding the input becomes the slot of that frame and the
    slot just read becomes the spare. */
struct TemporalHistory
{
    static constexpr int maxDilation = 16;

    int dilation = 1, size = 0;
    std::vector<float> buffers; // (dilation + 1) × size
    std::array<int, maxDilation + 1> order {}; // order[j]: buffer of slot j; order[dilation]: the spare

    /** Allocates; before processing starts. */
    void configure (int frames, int floats)
    {
        dilation = frames;
        size = floats;
        buffers.assign ((size_t) (dilation + 1) * (size_t) size, 0.0f);
        clear();
    }

    /** Frees the buffers of a block that is never run (an identity); before processing starts. */
    void release()
    {
        size = 0;
        std::vector<float>().swap (buffers);
        clear();
    }

    bool isAllocated() const noexcept { return size > 0; }

    void clear() noexcept
    {
        std::fill (buffers.begin(), buffers.end(), 0.0f);
        for (int j = 0; j <= dilation; ++j)
            order[(size_t) j] = j;
    }

    /** Where the next block input goes. */
    float* spare() noexcept { return buffers.data() + (std::ptrdiff_t) order[(size_t) dilation] * size; }

    /** The input of `dilation` frames before frame t. */
    const float* slot (std::uint64_t t) const noexcept
    {
        return buffers.data() + (std::ptrdiff_t) order[(size_t) (t % (std::uint64_t) dilation)] * size;
    }

    /** After frame t: the spare (frame t's input) becomes slot t mod dilation. */
    void advance (std::uint64_t t) noexcept
    {
        std::swap (order[(size_t) (t % (std::uint64_t) dilation)], order[(size_t) dilation]);
    }
};

//==============================================================================
/** y[r] = Σ_c W[r][c] · x[c] over contiguous row-major rows. */
inline void matrixVector (const float* w, const float* x, float* y, int rows, int columns) noexcept
{
    simd::matrixVector (w, x, y, rows, columns);
}

inline float sigmoid (float z) noexcept { return 1.0f / (1.0f + std::exp (-z)); }

/** One GRU step, gate blocks reset, update, candidate; the r and u pre-activations are clamped to ±7. */
struct GruLayer
{
    int inputs = 0, units = 0;
    const float* inputWeights = nullptr; // [3 units][inputs]
    const float* hiddenWeights = nullptr; // [3 units][units]
    const float* inputBias = nullptr; // [3 units]
    const float* hiddenBias = nullptr; // [3 units]

    /** x: inputs; state: units, updated; gx, gh: 3·units scratch each. */
    void step (const float* x, float* state, float* gx, float* gh) const noexcept
    {
        const int n3 = 3 * units;
        matrixVector (inputWeights, x, gx, n3, inputs);
        matrixVector (hiddenWeights, state, gh, n3, units);

        for (int i = 0; i < n3; ++i)
        {
            gx[i] += inputBias[i];
            gh[i] += hiddenBias[i];
        }

        // Gates r and u into gx[0 … 2·units), the candidate n into gh[0 … units) once r has used gh there.
        for (int j = 0; j < 2 * units; ++j)
            gx[j] = std::clamp (gx[j] + gh[j], -gateClamp, gateClamp);
        simd::sigmoid (gx, 2 * units);

        for (int j = 0; j < units; ++j)
            gh[j] = gx[j] * gh[2 * units + j] + gx[2 * units + j];
        simd::tanh (gh, units);

        for (int j = 0; j < units; ++j)
            state[j] = (state[j] - gh[j]) * gx[units + j] + gh[j];
    }
};

//==============================================================================
/** Decoder output d to dB through the 257-point gain curve G: linear interpolation at clamp (d, 0, 1) · 256,
    floored at -30 dB. */
inline float gainCurveDb (const float* curve, float d) noexcept
{
    const auto w = std::max (0.0f, std::min (1.0f, d));
    const auto u = w * 256.0f;
    const auto fi = std::floor (u);
    // Written so that a NaN lands on index 0 instead of an undefined conversion.
    const int i = fi >= 1.0f ? (fi < 255.0f ? (int) fi : 255) : 0;
    const auto v = curve[i] + (curve[i + 1] - curve[i]) * (u - (float) i);
    return 20.0f * std::log10 (std::max (minimumGain, v));
}

/** Warm-up fade of frame t after reset: sin (clamp (t · 0.008, 0, 1) · π/2)², exactly 1 from t = 125 on. */
inline float warmUpFactor (std::uint64_t t) noexcept
{
    const auto x = std::max (0.0f, std::min (1.0f, (float) t * 0.008f));
    const auto s = std::sin (x * 1.5707964f);
    return s * s;
}
} // namespace pse::full
