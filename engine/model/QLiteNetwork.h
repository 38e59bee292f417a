#pragma once

#include "QLiteModel.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace pse::lite
{
/** The network tensors of a Lite payload, read-only once loaded. */
struct Weights;
struct WeightsDeleter
{
    void operator() (Weights*) const noexcept;
};

/** Everything a Lite payload holds. */
struct Model
{
    std::vector<Row> rows;
    Scalars scalars;
    std::unique_ptr<Weights, WeightsDeleter> weights;
};

/** Parses and checks a "NEWDRV8" payload into model, rule by rule; false at the first rule that fails.
    Reads only within [data, data + size). */
bool parsePayload (const std::uint8_t* data, std::uint64_t size, Model& model);

/** The per-frame Lite network: 384 features in, 25 results out. Holds only the state carried from
    frame to frame; the weights stay in the Model. */
class Network
{
public:
    Network();
    ~Network();

    /** Row selection (message thread, worker stopped): sizes the block histories for the dilations, zeroed. */
    void configure (const DerivedCounts& counts);

    /** Clears the block histories and LSTM states. */
    void reset() noexcept;

    /** Worker or audio thread: one frame; t = frames analysed since reset. Never allocates. */
    void forward (const Model& model, const float* input, float* result, std::uint64_t t) noexcept;

private:
    struct State;
    std::unique_ptr<State> state;
    DerivedCounts counts;
};
} // namespace pse::lite
