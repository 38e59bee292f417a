/*
 * Turns one frame of features into broadband and band gains by passing a single working vector
 * through normalisation, a dense layer, gated blocks, LSTM layers and an output head. Block
 * histories and LSTM states carry context between frames, so frames must arrive in order, with t
 * rising by one from 0 after each reset. Configuring resizes the histories and also clears all
 * state.
 */
#include "lite/QLiteNetwork.h"

#include "lite/QLiteLayers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pse::lite
{
//==============================================================================
struct Network::State
{
    std::array<BlockHistory, numBlocks> histories;
    std::array<LstmState, lstmLayers> lstm;
};

Network::Network() : state (std::make_unique<State>())
{
    // The counts are still zero here, so every dilation becomes 1 and there is no warm-up.
    configure (counts);
}

Network::~Network() = default;

void Network::configure (const DerivedCounts& newCounts)
{
    counts = newCounts;
    for (size_t i = 0; i < state->histories.size(); ++i)
    {
        // The lower bound matters because BlockHistory::row divides by 2 · d; at 4096 a history
        // takes 8192 · 128 floats, 4 MiB.
        counts.dilations[i] = std::clamp (counts.dilations[i], 1, maxDilationFrames);
        state->histories[i].configure (counts.dilations[i]);
    }
    reset();
}

void Network::reset() noexcept
{
    for (auto& history : state->histories)
        history.clear();
    for (auto& layer : state->lstm)
        layer.clear();
}

void Network::forward (const Model& model, const float* input, float* result, std::uint64_t t) noexcept
{
    forward (model, input, result, t, nullptr);
}

void Network::forward (const Model& model, const float* input, float* result, std::uint64_t t, LayerTap* tap) noexcept
{
    const auto& w = *model.weights;
    const auto epsilon = model.scalars.layerNormEpsilon();

    std::array<float, inputSize> normalised;
    w.inputNorm.forward (input, normalised.data(), epsilon);
    if (tap != nullptr)
        tap->layerOutput (LayerTap::inputNorm, normalised.data(), inputSize);

    std::array<float, width> x;
    w.inputDense.forward (normalised.data(), x.data());
    simd::gelu (x.data(), width); // exact (erf) GELU
    if (tap != nullptr)
        tap->layerOutput (LayerTap::inputDense, x.data(), width);

    for (size_t i = 0; i < w.blocks.size(); ++i)
    {
        w.blocks[i].forward (x.data(), state->histories[i], t, epsilon);
        if (tap != nullptr)
            tap->layerOutput (LayerTap::block1 + (int) i, x.data(), width);
    }

    for (size_t l = 0; l < w.lstm.size(); ++l)
    {
        auto& layer = state->lstm[l];
        w.lstm[l].forward (x.data(), layer);
        // A copy, since the layer needs its hidden state intact for the next frame.
        x = layer.hidden;
        if (tap != nullptr)
            tap->layerOutput (LayerTap::lstm1 + (int) l, x.data(), width);
    }

    std::array<float, resultSize> o;
    w.output.forward (x.data(), o.data());
    if (tap != nullptr)
        tap->layerOutput (LayerTap::output, o.data(), resultSize);

    // With warmUpFrames 100, frame 0 gives all zeros and frame 50 half strength, while the states
    // above already fill.
    outputHead (o.data(), result, t, counts.warmUpFrames);
}
} // namespace pse::lite
