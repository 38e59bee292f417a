#pragma once

#include "QFullModel.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace pse::full
{
/** The network tensors of a Full payload, read-only once loaded. */
struct Weights;
struct WeightsDeleter
{
    void operator() (Weights*) const noexcept;
};

/** Everything a Full payload holds. */
struct Model
{
    std::vector<Row> rows;
    std::unique_ptr<Weights, WeightsDeleter> weights;
};

/** Parses and checks a "SIMPLV7" payload into model, rule by rule; false at the first rule that fails.
    Reads only within [data, data + size). */
bool parsePayload (const std::uint8_t* data, std::uint64_t size, Model& model);

/** The per-frame Full network: 1024 spectrum values in, 128 band values in dB out. */
class Network
{
public:
    Network();
    ~Network();

    /** Clears the temporal histories, both GRU states and the decoder state. */
    void reset() noexcept;

    /** Worker or audio thread: one frame; t = frames analysed since reset. Never allocates. */
    void forward (const Model& model, const float* input, float* result, std::uint64_t t) noexcept;

private:
    struct State;
    std::unique_ptr<State> state;
};
} // namespace pse::full
