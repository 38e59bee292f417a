/*
 * Checks and loads a Full payload, then runs its network frame by frame. Loading compares the
 * header with fixed sizes, copies the network floats into one block whose layer views are already
 * bound, and reads the tables of the rate rows after it. A frame flows from two planes through
 * convolution stages, the first of them with temporal blocks, to a bottleneck, two recurrent
 * layers and a recurrent decoder, then through a gain curve and a mixing matrix. The model is only
 * read during a frame; histories and recurrent states live in the network, so frames must arrive
 * in order.
 */
#include "QFullNetwork.h"
#include "QFullLayers.h"

#include <array>
#include <cstring>

namespace pse::full
{
namespace
{
    // Magic 8, six 32-bit fields 24 and reserved 8 make the 40 bytes consumed before the rows.
    constexpr std::uint64_t headerBytes = 40;
    constexpr std::uint64_t rowHeaderBytes = 16;
    constexpr std::uint32_t payloadVersion = 2;
    constexpr std::uint32_t maxRows = 16;
    constexpr int minimumRate = 32000;
    constexpr int minimumFrame = 1024, maximumFrame = 3072;
    constexpr std::uint8_t magic[8] = { 'S', 'I', 'M', 'P', 'L', 'V', '7', 0 };

    /** Floats of network tensors 1 to 10, in file order. */
    constexpr std::uint64_t countNetworkFloats()
    {
        // This sum and the take() calls in bindLayers() describe the same layout; changing one
        // alone would send views past the end of the block or leave floats unused.
        std::uint64_t n = 0;
        for (const auto& s : stageShapes)
            n += (std::uint64_t) s.outChannels * (std::uint64_t) s.inChannels * 3; // kernels
        n += (std::uint64_t) stageShapes[0].outChannels; // stage 1 bias
        for (int i = 1; i < numStages; ++i)
            n += 4 * (std::uint64_t) stageShapes[i].outChannels; // stage activations
        // Each block has 10 floats per channel: 3 for past, 3 for current and 4 for its
        // activation.
        for (int i = 0; i < numTemporalStages; ++i)
            n += blocksPerStage * 10 * (std::uint64_t) stageShapes[i].outChannels; // temporal blocks
        n += (std::uint64_t) hidden * bottleneckInputs + 4 * hidden; // bottleneck
        // A GRU layer holds 3 · units · (inputs + units + 2) floats; with 192 inputs and 192 units
        // that is 3 · 192 · 386 = 222336.
        n += 2 * (6 * (std::uint64_t) hidden * hidden + 6 * hidden); // two GRU layers
        n += (std::uint64_t) decoderInputs * hidden + 3 * decoderHidden * (decoderInputs + decoderHidden + 2);
        n += curvePoints + (std::uint64_t) bands * bands;
        return n;
    }

    constexpr std::uint64_t networkFloats = countNetworkFloats();
    static_assert (networkFloats == 752033);

    /** Little-endian reads within [data, data + size); every read checks the bytes left first. */
    class ByteReader
    {
    public:
        ByteReader (const std::uint8_t* d, std::uint64_t n) noexcept : data (d), size (n) {}

        // position never exceeds size, as each read advances only after its check, so the
        // subtraction cannot wrap.
        std::uint64_t remaining() const noexcept { return size - position; }

        bool skip (std::uint64_t n) noexcept
        {
            if (n > remaining())
                return false;
            position += n;
            return true;
        }

        bool bytesEqual (const std::uint8_t* expected, std::uint64_t n) noexcept
        {
            if (n > remaining())
                return false;
            const auto same = std::memcmp (data + position, expected, (size_t) n) == 0;
            // Moves past the bytes even when they differ; the parser gives up on a mismatch
            // anyway.
            position += n;
            return same;
        }

        bool readU32 (std::uint32_t& value) noexcept
        {
            if (remaining() < 4)
                return false;
            value = load32 (data + position);
            position += 4;
            return true;
        }

        bool readI32 (int& value) noexcept
        {
            std::uint32_t u = 0;
            if (! readU32 (u))
                return false;
            // Takes over the bit pattern, so FF FF FF FF becomes −1, which the row range checks
            // then reject.
            std::int32_t s;
            std::memcpy (&s, &u, sizeof (s));
            value = s;
            return true;
        }

        bool readFloats (float* destination, std::uint64_t count) noexcept
        {
            // Dividing the bytes left avoids the overflow that 4 · count could have; with 7 bytes
            // left one float is allowed and two are refused.
            if (count > remaining() / 4)
                return false;
            for (std::uint64_t i = 0; i < count; ++i)
            {
                const auto bits = load32 (data + position + 4 * i);
                std::memcpy (destination + i, &bits, sizeof (float));
            }
            position += 4 * count;
            return true;
        }

        bool readFloat (float& value) noexcept { return readFloats (&value, 1); }

    private:
        static std::uint32_t load32 (const std::uint8_t* p) noexcept
        {
            // Byte 0 is the lowest, whatever the host's byte order. The casts come before the
            // shifts because a bare byte is promoted to int, and 128 or more shifted by 24 exceeds
            // its positive range.
            return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24);
        }

        const std::uint8_t* data;
        std::uint64_t size;
        std::uint64_t position = 0;
    };

    bool readTable (ByteReader& in, std::vector<float>& table, std::uint64_t count)
    {
        // Checked before the resize, so a short payload fails without allocating the table.
        if (count * 4 > in.remaining())
            return false;
        table.resize ((size_t) count);
        return in.readFloats (table.data(), count);
    }
} // namespace

//==============================================================================
/** Tensors 1 to 10 in one contiguous block, and the layers as views into it. */
struct Weights
{
    // The views are bound while the block still holds zeros; parsePayload later fills it in place.
    Weights() : tensors ((size_t) networkFloats, 0.0f) { bindLayers(); }
    // A copy's views would still point into the source's block.
    Weights (const Weights&) = delete;
    Weights& operator= (const Weights&) = delete;

    // Must keep its size after construction: a reallocation would leave the layer views dangling.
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

private:
    void bindLayers() noexcept
    {
        const float* next = tensors.data();
        // Returns the current place and moves on by n floats, so take (4) then take (3) give
        // offsets 0 and 4. The order of the calls below is the file order; moving one shifts the
        // views that follow.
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

        // The kernels of all stages lie ahead of the first activation, hence separate loops over
        // the stages.
        for (size_t i = 0; i < (size_t) numStages; ++i)
        {
            const auto& shape = stageShapes[i];
            stages[i].shape = shape;
            stages[i].kernel = take (shape.outChannels * shape.inChannels * 3);
        }

        stages[0].activation.bias = take (stageShapes[0].outChannels);
        for (size_t i = 1; i < (size_t) numStages; ++i)
            stages[i].activation = takeActivation (stageShapes[i].outChannels);

        for (size_t i = 0; i < (size_t) numTemporalStages; ++i)
        {
            const auto ch = stageShapes[i].outChannels;
            for (size_t b = 0; b < (size_t) blocksPerStage; ++b)
            {
                auto& block = temporal[i][b];
                // The dilation comes from the fixed table, not from the payload.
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

// Defined where Weights is a complete type; the header only declares it, so a Model destroyed
// elsewhere relies on this function.
void WeightsDeleter::operator() (Weights* w) const noexcept { delete w; }

//==============================================================================
bool parsePayload (const std::uint8_t* data, std::uint64_t size, Model& model)
{
    // After a failure model may be partly filled, since rows and weights are assigned before the
    // last checks; decodePayload drops it in that case.
    if (data == nullptr || size < headerBytes)
        return false;

    ByteReader in (data, size);

    std::uint32_t version = 0, numFloats = 0, numRows = 0, inputBinsField = 0, bandsField = 0, warmUpField = 0;
    if (! in.bytesEqual (magic, sizeof (magic)))
        return false;
    if (! in.readU32 (version) || version != payloadVersion)
        return false;
    // The row count is bounded before it sizes the row vector or enters the size formula.
    if (! in.readU32 (numFloats) || ! in.readU32 (numRows) || numRows < 1 || numRows > maxRows)
        return false;
    if (! in.readU32 (inputBinsField) || inputBinsField != (std::uint32_t) inputBins
        || ! in.readU32 (bandsField) || bandsField != (std::uint32_t) bands
        || ! in.readU32 (warmUpField) || warmUpField != (std::uint32_t) warmUpFrames)
        return false;
    if (! in.skip (8)) // reserved
        return false;

    // 64-bit arithmetic: 4·T alone can exceed 32 bits.
    if (size != headerBytes + rowHeaderBytes * numRows + 4 * (std::uint64_t) numFloats)
        return false;

    // Row headers stand together ahead of the network tensors and the row tables behind them, so
    // the rows are visited twice.
    model.rows.assign (numRows, Row {});
    for (auto& row : model.rows)
    {
        if (! in.readI32 (row.rate) || ! in.readI32 (row.frameLength) || ! in.readI32 (row.hop) || ! in.readI32 (row.rampLength))
            return false;
        // The hop stays below the frame length, so successive frames overlap: a 1024-sample frame
        // allows hops of 1 to 1023.
        if (row.rate < minimumRate || row.frameLength < minimumFrame || row.frameLength > maximumFrame
            || row.hop < 1 || row.hop >= row.frameLength || row.rampLength < 1)
            return false;
    }

    // A T that disagrees with the fixed sizes runs out of bytes below or leaves some behind.
    model.weights.reset (new Weights());
    if (! in.readFloats (model.weights->tensors.data(), networkFloats))
        return false;

    for (auto& row : model.rows)
    {
        // A row takes 2 + 3 · 128 + 128 · 128 = 16770 floats, so a payload with one row needs T =
        // 752033 + 16770 = 768803.
        if (! in.readFloat (row.dcCoefficient) || ! in.readFloat (row.levelDecay)
            || ! readTable (in, row.warp, bands) || ! readTable (in, row.q, bands) || ! readTable (in, row.step, bands)
            || ! readTable (in, row.interaction, (std::uint64_t) bands * bands))
            return false;
    }

    // Histories, GRU states and working buffers have fixed sizes and live in Network.
    return in.remaining() == 0;
}

std::shared_ptr<const Model> decodePayload (const std::uint8_t* data, std::uint64_t size)
{
    auto model = std::make_shared<Model>();
    if (! parsePayload (data, size, *model))
        return nullptr;
    return model;
}

//==============================================================================
static_assert (dilations[blocksPerStage - 1] <= TemporalHistory::maxDilation);

struct Network::State
{
    // Sizes the buffers that depend on the stage shapes. The history sizes are taken from
    // stageOutput, so the first loop has to run before the second.
    State()
    {
        for (size_t i = 0; i < (size_t) numStages; ++i)
            stageOutput[i].assign ((size_t) (stageShapes[i].outChannels * stageShapes[i].outPositions), 0.0f);

        for (size_t i = 0; i < (size_t) numTemporalStages; ++i)
            for (size_t b = 0; b < (size_t) blocksPerStage; ++b)
                history[i][b].configure (dilations[b], (int) stageOutput[i].size());
    }

    // Frame state.
    std::array<std::array<TemporalHistory, blocksPerStage>, numTemporalStages> history;
    std::array<float, hidden> gru1 {}, gru2 {};
    std::array<float, decoderHidden> decoder {};

    // Working buffers.
    std::array<float, 2 * planePositions> planes {};
    // One buffer per stage, because a stage reads its predecessor's output while writing its own.
    std::array<std::vector<float>, numStages> stageOutput;
    std::array<float, scratchSize> scratch {};
    std::array<float, bottleneckInputs> bottleneckInput {};
    std::array<float, hidden> z {};
    // Shared by the three GRU steps, which run one after another.
    std::array<float, 3 * hidden> gx {}, gh {};
    std::array<float, decoderInputs> decoderInput {};
    std::array<float, bands> e {}, mixed {};
};

Network::Network() : state (std::make_unique<State>()) {}
Network::~Network() = default;

void Network::reset() noexcept
{
    // Only what carries over between frames is cleared; the stage outputs and later vectors are
    // written again in forward before they are read.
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
            auto& history = s.history[i];
            w.stages[i].process (x, history[0].spare(), s.scratch.data());

            for (size_t b = 0; b < (size_t) blocksPerStage; ++b)
            {
                // Blocks are chained through the histories: block b writes into the spare buffer
                // of block b + 1, and the last one writes the stage output.
                float* out = b + 1 < (size_t) blocksPerStage ? history[b + 1].spare() : y;
                // Works on both spare() and slot (t), so advance (t) may only follow once the
                // block is done.
                w.temporal[i][b].process (history[b].spare(), history[b].slot (t), out, shape.outChannels, shape.outPositions);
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

    // The inputs are grouped by channel, six each, 128 · 6 = 768 in all; channel 2 fills indices
    // 12 to 17. The weight columns follow this order.
    matrixVector (w.bottleneckWeights, s.bottleneckInput.data(), s.z.data(), hidden, bottleneckInputs);
    w.bottleneckActivation.apply (s.z.data(), hidden, 1);
    if (tap != nullptr)
        tap->layerDone (NetworkTap::bottleneck, s.z.data(), hidden);

    w.gru[0].step (s.z.data(), s.gru1.data(), s.gx.data(), s.gh.data());
    if (tap != nullptr)
        tap->layerDone (NetworkTap::gru1, s.gru1.data(), hidden);

    // Reads gru1 after its update, so both layers advance within the same frame; swapping the
    // steps would feed this one the previous frame's state.
    w.gru[1].step (s.gru1.data(), s.gru2.data(), s.gx.data(), s.gh.data());
    if (tap != nullptr)
        tap->layerDone (NetworkTap::gru2, s.gru2.data(), hidden);

    matrixVector (w.decoderProjection, s.gru2.data(), s.decoderInput.data(), decoderInputs, hidden);
    w.decoder.step (s.decoderInput.data(), s.decoder.data(), s.gx.data(), s.gh.data());
    if (tap != nullptr)
        tap->layerDone (NetworkTap::decoder, s.decoder.data(), decoderHidden);

    // One curve serves all bands; decoder value j gives entry j, and bands influence each other
    // only in the mix that follows.
    for (size_t j = 0; j < (size_t) bands; ++j)
        s.e[j] = gainCurveDb (w.curve, s.decoder[j]);
    if (tap != nullptr)
        tap->layerDone (NetworkTap::gainDb, s.e.data(), bands);

    // Needs a separate output buffer, since each of the 128 outputs draws on all 128 values of e.
    matrixVector (w.mix, s.e.data(), s.mixed.data(), bands, bands);

    // Applied to the result alone: histories, recurrent states and tapped values stay unscaled, so
    // warm-up does not alter what the network carries forward.
    const auto f = warmUpFactor (t);
    for (size_t j = 0; j < (size_t) bands; ++j)
        result[j] = f * s.mixed[j];
}
} // namespace pse::full
