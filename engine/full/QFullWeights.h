/*
 * Stores the Full network's parameters in one flat vector and gives each layer pointers into it.
 * countNetworkFloats() works out the length at compile time, the constructor allocates that many
 * zeros, and bindLayers() walks the vector once, assigning consecutive slices. Values are written
 * into the vector after that, and findIdentityBlocks() follows once they are in place. The layers
 * hold raw pointers, so the vector must keep its buffer for the lifetime of the object: no
 * resizing, no swapping in another one.
 */
#pragma once

#include "full/QFullLayers.h"
#include "model/QFullModel.h"

#include <array>
#include <cstdint>
#include <vector>

namespace pse::full
{
/** Floats of network tensors 1 to 10, in file order. */
inline constexpr std::uint64_t countNetworkFloats()
{
    // Must add up exactly what bindLayers() takes; a tensor added or resized in one place has to
    // change in the other.
    std::uint64_t n = 0;
    for (const auto& s : stageShapes)
        n += (std::uint64_t) s.outChannels * (std::uint64_t) s.inChannels * 3; // kernels
    n += (std::uint64_t) stageShapes[0].outChannels; // stage 1 bias
    for (int i = 1; i < numStages; ++i)
        n += 4 * (std::uint64_t) stageShapes[i].outChannels; // stage activations
    // Ten floats per channel and block: 3 past weights, 3 current weights and 4 activation
    // parameters.
    for (int i = 0; i < numTemporalStages; ++i)
        n += blocksPerStage * 10 * (std::uint64_t) stageShapes[i].outChannels; // temporal blocks
    n += (std::uint64_t) hidden * bottleneckInputs + 4 * hidden; // bottleneck
    n += 2 * (6 * (std::uint64_t) hidden * hidden + 6 * hidden); // two GRU layers
    // The decoder's projection needs 64 × 192 = 12288 floats and its GRU 3 × 128 × (64 + 128 + 2)
    // = 74496; the 2 stands for the two bias vectors.
    n += (std::uint64_t) decoderInputs * hidden + 3 * decoderHidden * (decoderInputs + decoderHidden + 2);
    n += curvePoints + (std::uint64_t) bands * bands;
    return n;
}

inline constexpr std::uint64_t networkFloats = countNetworkFloats();
// Stops the build when a layer size changes, which would otherwise shift the slices that follow
// it.
static_assert (networkFloats == 752033);

/** Tensors 1 to 10 in one contiguous block, and the layers as views into it. */
struct Weights
{
    // Binding happens in the constructor body, after the members' null defaults have been applied,
    // so they cannot overwrite the pointers.
    Weights() : tensors ((size_t) networkFloats, 0.0f) { bindLayers(); }
    // A copied object's layers would still point into the source's vector. Deleting the copies
    // also keeps the compiler from generating moves.
    Weights (const Weights&) = delete;
    Weights& operator= (const Weights&) = delete;

    std::vector<float> tensors;

    std::array<ConvStage, numStages> stages;
    std::array<std::array<TemporalBlock, blocksPerStage>, numTemporalStages> temporal;
    const float* bottleneckWeights = nullptr; // [192][768]
    ChannelActivation bottleneckActivation;
    std::array<GruLayer, 2> gru;
    const float* decoderProjection = nullptr; // [64][192]
    GruLayer decoder;
    const float* curve = nullptr; // [257]
    const float* mix = nullptr; // [128][128]

    /** Temporal blocks that are exact identities (a network trained with some of them left at zero):
        the network skips them and keeps no history for them. Set by findIdentityBlocks(). */
    std::array<std::array<bool, blocksPerStage>, numTemporalStages> identity {};

    /** Message thread, once the tensors hold their decoded values. */
    void findIdentityBlocks() noexcept
    {
        // Until this has run all flags are false and no block is skipped on their account.
        // Network::prepareFor() frees histories by these flags, so it has to come later.
        for (size_t i = 0; i < (size_t) numTemporalStages; ++i)
            for (size_t b = 0; b < (size_t) blocksPerStage; ++b)
                identity[i][b] = temporal[i][b].isIdentity (stageShapes[i].outChannels);
    }

private:
    void bindLayers() noexcept
    {
        const float* next = tensors.data();
        // Hands out the next n floats and moves on, which makes the order of the calls below the
        // storage layout. Reordering them would bind layers to the wrong values without any error.
        auto take = [&next] (int n)
        {
            const auto* p = next;
            next += n;
            return p;
        };
        auto takeActivation = [&take] (int ch)
        {
            ChannelActivation a;
            a.bias = take (ch);
            a.negative = take (ch);
            a.shift = take (ch);
            a.positive = take (ch);
            return a;
        };
        auto takeGru = [&take] (int inputs, int units)
        {
            GruLayer g;
            g.inputs = inputs;
            g.units = units;
            g.inputWeights = take (3 * units * inputs);
            g.hiddenWeights = take (3 * units * units);
            g.inputBias = take (3 * units);
            g.hiddenBias = take (3 * units);
            return g;
        };

        // The kernels of all stages lie together ahead of the first bias, so this loop cannot be
        // merged with the activation loop.
        for (size_t i = 0; i < (size_t) numStages; ++i)
        {
            const auto& shape = stageShapes[i];
            stages[i].shape = shape;
            stages[i].kernel = take (shape.outChannels * shape.inChannels * 3);
        }

        // Stage 1 has a bias only; no other activation parameters are stored for it.
        stages[0].activation.bias = take (stageShapes[0].outChannels);
        for (size_t i = 1; i < (size_t) numStages; ++i)
            stages[i].activation = takeActivation (stageShapes[i].outChannels);

        for (size_t i = 0; i < (size_t) numTemporalStages; ++i)
        {
            const auto ch = stageShapes[i].outChannels;
            for (size_t b = 0; b < (size_t) blocksPerStage; ++b)
            {
                auto& block = temporal[i][b];
                block.dilation = dilations[b];
                block.past = take (ch * 3);
                block.current = take (ch * 3);
                block.activation = takeActivation (ch);
            }
        }

        bottleneckWeights = take (hidden * bottleneckInputs);
        bottleneckActivation = takeActivation (hidden);
        gru[0] = takeGru (hidden, hidden);
        gru[1] = takeGru (hidden, hidden);
        decoderProjection = take (decoderInputs * hidden);
        decoder = takeGru (decoderInputs, decoderHidden);
        curve = take (curvePoints);
        mix = take (bands * bands);
    }
};
} // namespace pse::full
