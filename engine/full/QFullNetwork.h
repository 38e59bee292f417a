#pragma once

#include "model/QFullModel.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace pse::full
{
/** Sees the network's intermediate vectors of each frame (tests and tools), on the thread that runs
    forward(). The values may be changed: later layers use what the tap leaves behind. */
class NetworkTap
{
public:
    /** Layer indices, in the order forward() reaches them. */
    enum Layer
    {
        stage1, // stage outputs after their temporal blocks, channel-major: values[c · positions + k]
        stage2,
        stage3,
        stage4,
        stage5,
        stage6,
        stage7, // 128 × 7, no temporal blocks
        bottleneck, // z, 192
        gru1, // 192
        gru2, // 192
        decoder, // d, 128
        gainDb, // e in dB before mixing and warm-up, 128
        numLayers
    };

    virtual ~NetworkTap() = default;
    virtual void layerDone (int layer, float* values, int numValues) noexcept = 0;
};

/** The per-frame Full network: 1024 spectrum values in, 128 band values in dB out.
    Its state and working buffers are sized by the constructor (the layer sizes are fixed). */
class Network
{
public:
    Network();
    ~Network();

    /** Test and tool seam (null detaches); set it only while no frame is being analysed. */
    void setTap (NetworkTap* tapToUse) noexcept { tap = tapToUse; }

    /** Message thread, before processing (allocates): keeps histories only for the temporal blocks that
        model runs, and frees those of its identity blocks. A network that was never given a model keeps
        every history. */
    void prepareFor (const Model& model);

    /** Clears the temporal histories, both GRU states and the decoder state. */
    void reset() noexcept;

    /** Worker or audio thread: one frame; t = frames analysed since reset (the caller advances it).
        input: 512 real parts then 512 imaginary parts; result: 128 values in dB. Never allocates.
        model.weights must be set, and be the model given to prepareFor() if that was called. */
    void forward (const Model& model, const float* input, float* result, std::uint64_t t) noexcept;

private:
    struct State;
    std::unique_ptr<State> state;
    NetworkTap* tap = nullptr;
};
} // namespace pse::full
