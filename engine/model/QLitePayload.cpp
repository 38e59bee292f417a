/*
 * Turns the bytes of a Lite payload into a Model. parsePayload works through the header, the row
 * sizes, the scalars, the network tensors and the row tables in payload order, and checks sizes
 * before it allocates weights or tables. The row sizes must also agree with what the scalars give
 * at that row's rate. New weights stay in a local pointer until the last check has passed, so a
 * model with weights is a fully accepted one. decodePayload returns such a model or null.
 */
#include "QLiteModel.h"

#include "QMPayloadReader.h"
#include "lite/QLiteLayers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pse::lite
{
void WeightsDeleter::operator() (Weights* w) const noexcept { delete w; }

namespace
{
    constexpr std::uint32_t payloadVersion = 2;
    // 8 magic bytes, 3 + 8 fields of 4 bytes and 8 reserved bytes: 8 + 44 + 8 = 60.
    constexpr std::uint64_t headerBytes = 60; // magic, version, T, R, structural fields, reserved
    constexpr std::uint64_t rowBytes = 16;
    constexpr std::uint64_t scalarBytes = 72; // s0 … s17
    constexpr int maxRows = 16;
    constexpr int minRate = 32000, maxRate = 192000;
    // The longest frame, 3072 samples, has 3072 / 2 + 1 = 1537 bins.
    constexpr int maxBins = 1537;

    /** The exponent field is not all ones (neither infinity nor NaN). */
    bool isFinite (float v) noexcept
    {
        // Tests the bits rather than the value, so it still holds when floating-point options let
        // the compiler assume there are no NaNs.
        std::uint32_t bits;
        std::memcpy (&bits, &v, sizeof (bits));
        return (bits & 0x7f800000u) != 0x7f800000u;
    }

    template <typename Container>
    bool allFinite (const Container& values) noexcept
    {
        return std::all_of (std::begin (values), std::end (values), isFinite);
    }

    template <int Size>
    bool read (QMPayloadReader& in, LayerNorm<Size>& layer) noexcept
    {
        return in.read (layer.gamma) && in.read (layer.beta);
    }

    template <int Outputs, int Inputs>
    bool read (QMPayloadReader& in, Dense<Outputs, Inputs>& layer) noexcept
    {
        return in.read (layer.weights) && in.read (layer.bias);
    }

    bool read (QMPayloadReader& in, GatedBlock& block) noexcept
    {
        return in.read (block.depthwise) && in.read (block.depthwiseBias) && in.read (block.pointwise)
               && in.read (block.gateBias) && read (in, block.norm);
    }

    bool read (QMPayloadReader& in, Lstm& layer) noexcept
    {
        return in.read (layer.inputWeights) && in.read (layer.hiddenWeights) && in.read (layer.inputBias)
               && in.read (layer.hiddenBias);
    }

    /** Tensors 1 … 50 in payload order. */
    bool readTensors (QMPayloadReader& in, Weights& w) noexcept
    {
        // Only their position tells the tensors apart, so a changed order could fill the wrong
        // ones unnoticed. The count is 4 here, 6 in each of the 6 blocks, 4 per LSTM layer and 2
        // at the output; with two LSTM layers that is 4 + 36 + 8 + 2 = 50.
        if (! (read (in, w.inputNorm) && read (in, w.inputDense)))
            return false;
        for (auto& block : w.blocks)
            if (! read (in, block))
                return false;
        for (auto& layer : w.lstm)
            if (! read (in, layer))
                return false;
        return read (in, w.output);
    }

    bool checkScalars (const std::array<float, 18>& s) noexcept
    {
        const auto finitePositive = [] (float v)
        { return isFinite (v) && v > 0.0f; };

        if (! (finitePositive (s[9]) && s[9] <= 60.0f))
            return false;
        // s10 may be zero or negative; it only has to be finite.
        if (! isFinite (s[10]))
            return false;
        if (! (finitePositive (s[11]) && s[11] <= 0.01f))
            return false;
        if (! finitePositive (s[12]))
            return false;
        // s12 is known to be positive by now, so s13 is positive too.
        if (! (isFinite (s[13]) && s[13] > s[12]))
            return false;
        if (! (isFinite (s[14]) && s[14] >= 0.0f))
            return false;
        if (! (finitePositive (s[15]) && finitePositive (s[16])))
            return false;
        // s17 ≤ rate/2 for every row is checked with the rows' sizes.
        if (! (isFinite (s[17]) && s[17] > s[16]))
            return false;
        for (int i = 0; i < 9; ++i) // s0 … s5, then s6 … s8
            if (! finitePositive (s[(size_t) i]))
                return false;
        return true;
    }

    /** N, H and K of a row as the scalars define them at its rate, and its rate covering s17. */
    bool rowMatchesScalars (const Row& row, const std::array<float, 18>& s) noexcept
    {
        // Compared in double so that no out-of-range value is ever converted to int.
        const auto rate = (double) row.rate;
        // With s13 = 32 and s12 = 8, a 48000 Hz row must have N = 1536 and H = 384.
        if ((double) row.frameLength != std::nearbyint ((double) s[13] * rate * 0.001))
            return false;
        if ((double) row.hop != std::nearbyint ((double) s[12] * rate * 0.001))
            return false;

        // For N = 1536, s15 = 16000 and 48000 Hz the quotient is 512, below N / 2 = 768, so K must
        // be 513. The quotient is worked out in float; in double, one close to a whole number
        // could floor differently.
        const float quotient = ((float) row.frameLength * s[15]) / (float) row.rate;
        const double expectedBins = std::min ((double) std::floor (quotient), (double) (row.frameLength / 2)) + 1.0;
        if ((double) row.bins != expectedBins)
            return false;

        // The 0.01 Hz margin absorbs rounding when s17 sits right at half the rate, such as 16000
        // at 32000 Hz.
        return (float) row.rate * 0.5f + 0.01f >= s[17];
    }
} // namespace

bool parsePayload (const std::uint8_t* data, std::uint64_t size, Model& model)
{
    // Cleared first, so that no failure below leaves the weights of an earlier load beside new
    // rows.
    model.weights.reset();

    if (data == nullptr || size < headerBytes)
        return false;

    QMPayloadReader in (data, size);

    static constexpr std::uint8_t magic[8] = { 'N', 'E', 'W', 'D', 'R', 'V', '8', 0 };
    if (std::memcmp (data, magic, sizeof (magic)) != 0)
        return false;
    // The size check above guarantees a whole header, so the results of the skips and reads up to
    // the reserved bytes can be ignored.
    in.skip (sizeof (magic));

    std::uint32_t version = 0, tensorFloats = 0, numRows = 0;
    in.readU32 (version);
    if (version != payloadVersion)
        return false;
    in.readU32 (tensorFloats);
    in.readU32 (numRows);
    if (numRows < 1 || numRows > (std::uint32_t) maxRows)
        return false;

    // Feature bands, input size, width, LSTM layers, blocks, output bands, result size, taps.
    static constexpr std::uint32_t structure[] = { featureBands, inputSize, width, lstmLayers, numBlocks, maskBands, resultSize, convolutionTaps };
    for (auto expected : structure)
    {
        std::uint32_t value = 0;
        in.readU32 (value);
        if (value != expected)
            return false;
    }
    in.skip (8); // reserved

    // Covers the rows and scalars, whose read results are not tested below either.
    if (size < headerBytes + rowBytes * numRows + scalarBytes)
        return false;

    model.rows.resize (numRows);
    for (auto& row : model.rows)
    {
        in.readI32 (row.rate);
        in.readI32 (row.frameLength);
        in.readI32 (row.hop);
        in.readI32 (row.bins);

        if (row.rate < minRate || row.rate > maxRate)
            return false;
        if (row.frameLength < 2 || row.frameLength > 3072)
            return false;
        if (row.hop < 1 || row.hop >= row.frameLength)
            return false;
        if (row.bins < 2 || row.bins > maxBins)
            return false;
        // A real spectrum of N samples has N / 2 + 1 bins: 769 for N = 1536.
        if (row.bins > row.frameLength / 2 + 1)
            return false;
    }

    std::array<float, 18> s {};
    for (auto& v : s)
        in.readF32 (v);
    // s9 is range-checked below but not stored, so model.scalars keeps the value it had there.
    for (size_t i = 0; i < s.size(); ++i)
        if (i != 9)
            model.scalars.s[i] = s[i];

    if (! checkScalars (s))
        return false;

    for (const auto& row : model.rows)
        if (! rowMatchesScalars (row, s))
            return false;

    // With 2 rows this is 60 + 32 + 72 + 4·T = 164 + 4·T bytes. T counts the network tensors and
    // the row tables together.
    if (size != headerBytes + rowBytes * numRows + scalarBytes + 4 * (std::uint64_t) tensorFloats)
        return false;

    std::unique_ptr<Weights, WeightsDeleter> weights (new Weights());
    if (! readTensors (in, *weights))
        return false;

    for (auto& row : model.rows)
    {
        // Sizes are bounded by the row checks (K ≤ 1537, N ≤ 3072).
        row.filterbank.assign ((size_t) featureBands * (size_t) row.bins, 0.0f);
        // Both tables get their size before the read, which is passed no count of its own.
        row.window.assign ((size_t) row.frameLength, 0.0f);
        if (! (in.read (row.filterbank) && in.read (row.window) && in.read (row.biquads)))
            return false;
    }
    // T is not compared with the fixed sizes directly: one that is too small makes a read above
    // fail, and one that is too large leaves bytes over here.
    if (in.remaining() != 0)
        return false;

    // Finite values are required of the input and output layers and of the row tables; the block and
    // LSTM tensors are taken as they are.
    const auto& w = *weights;
    if (! (allFinite (w.inputNorm.gamma) && allFinite (w.inputNorm.beta) && allFinite (w.inputDense.weights)
           && allFinite (w.inputDense.bias) && allFinite (w.output.weights) && allFinite (w.output.bias)))
        return false;
    for (const auto& row : model.rows)
        if (! (allFinite (row.filterbank) && allFinite (row.window) && allFinite (row.biquads)))
            return false;

    // Ownership passes to the model only now; an earlier return frees the new weights with the
    // local pointer.
    model.weights = std::move (weights);
    return true;
}

std::shared_ptr<const Model> decodePayload (const std::uint8_t* data, std::uint64_t size)
{
    auto model = std::make_shared<Model>();
    if (! parsePayload (data, size, *model))
        return nullptr;
    return model;
}

} // namespace pse::lite
