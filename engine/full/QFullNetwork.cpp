/*
 * Runs one spectrum frame through convolution stages, a bottleneck, two recurrent layers and a
 * recurrent decoder, then maps the decoder output to dB values per band. The weights belong to the
 * Model and are only read here, while what one frame leaves for the next sits in State. The
 * constructor sizes the buffers, prepareFor() drops or restores temporal histories to suit a
 * model, and reset() zeroes the carried state. forward() then relies on that same model and on a
 * frame index that starts at zero after reset and grows by one per frame.
 */
#include "full/QFullNetwork.h"
#include "QFullWeights.h"

#include <array>
#include <cstring>

namespace pse::full
{
//==============================================================================
static_assert (dilations[blocksPerStage - 1] <= TemporalHistory::maxDilation);

struct Network::State
{
    State()
    {
        for (size_t i = 0; i < (size_t) numStages; ++i)
            stageOutput[i].assign ((size_t) (stageShapes[i].outChannels * stageShapes[i].outPositions), 0.0f);

        // The histories take their frame size from stageOutput, so this loop has to follow the one
        // above.
        for (size_t i = 0; i < (size_t) numTemporalStages; ++i)
            for (size_t b = 0; b < (size_t) blocksPerStage; ++b)
                history[i][b].configure (dilations[b], (int) stageOutput[i].size());
    }

    // Frame state.
    std::array<std::array<TemporalHistory, blocksPerStage>, numTemporalStages> history;
    // Recurrent states: each step reads the previous frame's values and leaves the new ones in the
    // same array.
    std::array<float, hidden> gru1 {}, gru2 {};
    std::array<float, decoderHidden> decoder {};

    // Working buffers.
    std::array<float, 2 * planePositions> planes {};
    std::array<std::vector<float>, numStages> stageOutput;
    std::array<float, scratchSize> scratch {};
    std::array<float, bottleneckInputs> bottleneckInput {};
    std::array<float, hidden> z {};
    // Shared by both GRU layers and the decoder, which run one after another. Sized for the larger
    // layers: 3 × 192 floats also cover the decoder's 3 × 128.
    std::array<float, 3 * hidden> gx {}, gh {};
    std::array<float, decoderInputs> decoderInput {};
    std::array<float, bands> e {}, mixed {};
};

Network::Network() : state (std::make_unique<State>()) {}
// Defined here because destroying the unique_ptr needs the complete State type, which the header
// only declares.
Network::~Network() = default;

void Network::prepareFor (const Model& model)
{
    const auto* w = model.weights.get();
    for (size_t i = 0; i < (size_t) numTemporalStages; ++i)
        for (size_t b = 0; b < (size_t) blocksPerStage; ++b)
        {
            auto& h = state->history[i][b];
            // With null weights no block counts as an identity, so each one keeps or regains its
            // history. A history that is already allocated is left alone, contents included;
            // clearing is left to reset().
            if (w != nullptr && w->identity[i][b])
                h.release();
            else if (! h.isAllocated())
                h.configure (dilations[b], (int) state->stageOutput[i].size());
        }
}

void Network::reset() noexcept
{
    for (auto& stage : state->history)
        for (auto& h : stage)
            h.clear();

    state->gru1.fill (0.0f);
    state->gru2.fill (0.0f);
    state->decoder.fill (0.0f);
}

void Network::forward (const Model& model, const float* input, float* result, std::uint64_t t) noexcept
{
    const auto& w = *model.weights;
    auto& s = *state;

    // Real and imaginary planes, each closed by one zero.
    std::copy (input, input + inputBins, s.planes.begin());
    s.planes[(size_t) inputBins] = 0.0f;
    std::copy (input + inputBins, input + inputSize, s.planes.begin() + planePositions);
    s.planes[(size_t) (planePositions + inputBins)] = 0.0f;

    const float* x = s.planes.data();
    for (size_t i = 0; i < (size_t) numStages; ++i)
    {
        const auto& shape = stageShapes[i];
        float* y = s.stageOutput[i].data();

        if (i < (size_t) numTemporalStages)
        {
            // Each block's input lands in that block's spare history buffer, so keeping it costs no copy.
            // Identity blocks are passed over: the next block that runs takes their input as its own.
            auto& history = s.history[i];
            // The allocation test also passes over a block whose history has been released,
            // whatever the current weights say about it.
            const auto runs = [&] (size_t b) { return ! w.identity[i][b] && history[b].isAllocated(); };
            // Finds where the output feeding block `from` must go: the spare buffer of the next
            // block that runs, or y when none is left. If no block of the stage runs, inputOf (0)
            // is y and the convolution writes the stage output directly.
            const auto inputOf = [&] (size_t from)
            {
                for (size_t b = from; b < (size_t) blocksPerStage; ++b)
                    if (runs (b))
                        return history[b].spare();
                return y;
            };

            w.stages[i].process (x, inputOf (0), s.scratch.data());

            for (size_t b = 0; b < (size_t) blocksPerStage; ++b)
            {
                if (! runs (b))
                    continue;
                // process() reads both the spare buffer and the slot for t, so the history may
                // advance only afterwards.
                w.temporal[i][b].process (history[b].spare(), history[b].slot (t), inputOf (b + 1), shape.outChannels, shape.outPositions);
                history[b].advance (t);
            }
        }
        else
        {
            w.stages[i].process (x, y, s.scratch.data());
        }

        if (tap != nullptr)
            tap->layerDone ((int) i, y, (int) s.stageOutput[i].size());
        x = y;
    }

    // Stage 7 is 128 × 7; the bottleneck reads six of its positions per channel.
    for (int q = 0; q < 128; ++q)
        for (int m = 0; m < 6; ++m)
            s.bottleneckInput[(size_t) (6 * q + m)] = x[7 * q + bottleneckPositions[m]];

    // The input is channel-major, 128 × 6 = 768 values. Channel 2's fourth value, for instance, is
    // element 6 · 2 + 3 = 15, read from x[14 + bottleneckPositions[3]].
    matrixVector (w.bottleneckWeights, s.bottleneckInput.data(), s.z.data(), hidden, bottleneckInputs);
    w.bottleneckActivation.apply (s.z.data(), hidden, 1);
    if (tap != nullptr)
        tap->layerDone (NetworkTap::bottleneck, s.z.data(), hidden);

    w.gru[0].step (s.z.data(), s.gru1.data(), s.gx.data(), s.gh.data());
    if (tap != nullptr)
        tap->layerDone (NetworkTap::gru1, s.gru1.data(), hidden);

    w.gru[1].step (s.gru1.data(), s.gru2.data(), s.gx.data(), s.gh.data());
    if (tap != nullptr)
        tap->layerDone (NetworkTap::gru2, s.gru2.data(), hidden);

    matrixVector (w.decoderProjection, s.gru2.data(), s.decoderInput.data(), decoderInputs, hidden);
    w.decoder.step (s.decoderInput.data(), s.decoder.data(), s.gx.data(), s.gh.data());
    if (tap != nullptr)
        tap->layerDone (NetworkTap::decoder, s.decoder.data(), decoderHidden);

    // All bands share the one curve; only the decoder value looked up differs.
    for (size_t j = 0; j < (size_t) bands; ++j)
        s.e[j] = gainCurveDb (w.curve, s.decoder[j]);
    if (tap != nullptr)
        tap->layerDone (NetworkTap::gainDb, s.e.data(), bands);

    // The mix adds weighted dB values, not linear gains.
    matrixVector (w.mix, s.e.data(), s.mixed.data(), bands, bands);

    // The factor scales dB values, so 0 would give 0 dB in each band and 0.5 half the dB change.
    const auto f = warmUpFactor (t);
    for (size_t j = 0; j < (size_t) bands; ++j)
        result[j] = f * s.mixed[j];
}
} // namespace pse::full
