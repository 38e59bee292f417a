#pragma once

#include "model/QLiteModel.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace pse::lite
{
/** Sees the intermediate vectors of one forward pass (tests and tools). */
class LayerTap
{
public:
    enum Layer
    {
        inputNorm, ///< 384 values after the input LayerNorm
        inputDense, ///< 128 values after the input dense layer and GELU
        block1, ///< 128 values after block i (block1 + i − 1), after its LayerNorm
        lstm1 = block1 + numBlocks, ///< 128 values, hidden state of LSTM layer 1
        lstm2, ///< 128 values, hidden state of LSTM layer 2
        output, ///< 25 values of the output dense layer, before the output head
        numLayers
    };

    virtual ~LayerTap() = default;
    virtual void layerOutput (int layer, const float* values, int numValues) = 0;
};

/** The per-frame Lite network: 384 features in, 25 results out. Holds only the state carried from
    frame to frame; the weights stay in the Model. */
class Network
{
public:
    Network();
    ~Network();

    /** Row selection (message thread, worker stopped): sizes the block histories for the dilations
        (each clamped to 1 … maxDilationFrames), zeroed, and keeps the warm-up length. Allocates. */
    void configure (const DerivedCounts& counts);

    /** Clears the block histories and LSTM states. */
    void reset() noexcept;

    /** Worker or audio thread: one frame of 384 inputs into 25 results; t = frames analysed since reset
        (the caller advances it). model.weights must be set. Never allocates. */
    void forward (const Model& model, const float* input, float* result, std::uint64_t t) noexcept;

    /** As above, reporting every layer's output to tap (may be null). */
    void forward (const Model& model, const float* input, float* result, std::uint64_t t, LayerTap* tap) noexcept;

    const DerivedCounts& getCounts() const noexcept { return counts; }

private:
    struct State;
    std::unique_ptr<State> state;
    DerivedCounts counts;
};
} // namespace pse::lite
