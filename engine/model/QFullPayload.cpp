/*
 * Turns the bytes of a Full payload into a Model. parsePayload checks the fixed header and the
 * exact total size before it allocates anything, then reads in payload order: the row headers, the
 * network tensors, and last the tables of each row. decodePayload wraps it and hands out a model
 * only when the whole parse has succeeded.
 */
#include "QFullModel.h"

#include "QMPayloadReader.h"
#include "full/QFullWeights.h"

#include <cstring>

namespace pse::full
{
namespace
{
    // 8 magic bytes, six 32-bit fields and 8 reserved bytes: 8 + 24 + 8 = 40.
    constexpr std::uint64_t headerBytes = 40;
    constexpr std::uint64_t rowHeaderBytes = 16;
    constexpr std::uint32_t payloadVersion = 2;
    constexpr std::uint32_t maxRows = 16;
    constexpr int minimumRate = 32000;
    constexpr int minimumFrame = 1024, maximumFrame = 3072;
    constexpr std::uint8_t magic[8] = { 'S', 'I', 'M', 'P', 'L', 'V', '7', 0 };
} // namespace

// Lives where Weights is a complete type, which delete needs.
void WeightsDeleter::operator() (Weights* w) const noexcept { delete w; }

bool parsePayload (const std::uint8_t* data, std::uint64_t size, Model& model)
{
    if (data == nullptr || size < headerBytes)
        return false;

    QMPayloadReader in (data, size);

    std::uint32_t version = 0, numFloats = 0, numRows = 0, inputBinsField = 0, bandsField = 0, warmUpField = 0;
    if (! in.bytesEqual (magic, sizeof (magic)))
        return false;
    if (! in.readU32 (version) || version != payloadVersion)
        return false;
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

    model.rows.assign (numRows, Row {});
    for (auto& row : model.rows)
    {
        if (! in.readI32 (row.rate) || ! in.readI32 (row.frameLength) || ! in.readI32 (row.hop) || ! in.readI32 (row.rampLength))
            return false;
        // The hop stays below the frame length, so successive frames overlap: a frame of 1024
        // samples allows a hop of 1023 at most.
        if (row.rate < minimumRate || row.frameLength < minimumFrame || row.frameLength > maximumFrame
            || row.hop < 1 || row.hop >= row.frameLength || row.rampLength < 1)
            return false;
    }

    // A T that disagrees with the fixed sizes runs out of bytes below or leaves some behind.
    model.weights.reset (new Weights());
    if (! in.readFloats (model.weights->tensors.data(), networkFloats))
        return false;
    model.weights->findIdentityBlocks();

    // A second pass, since the tables lie behind the network tensors. Each row takes 2 + 3·bands +
    // bands² floats here.
    for (auto& row : model.rows)
    {
        if (! in.readF32 (row.dcCoefficient) || ! in.readF32 (row.levelDecay)
            || ! in.readTable (row.warp, bands) || ! in.readTable (row.q, bands) || ! in.readTable (row.step, bands)
            || ! in.readTable (row.interaction, (std::uint64_t) bands * bands))
            return false;
    }

    // Histories, GRU states and working buffers have fixed sizes and live in Network.
    return in.remaining() == 0;
}

std::shared_ptr<const Model> decodePayload (const std::uint8_t* data, std::uint64_t size)
{
    // A failed parse can leave rows and weights half filled, so the model is dropped rather than
    // returned.
    auto model = std::make_shared<Model>();
    if (! parsePayload (data, size, *model))
        return nullptr;
    return model;
}
} // namespace pse::full
