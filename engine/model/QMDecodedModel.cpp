#include "QMDecodedModel.h"

#include "QFullModel.h"
#include "QLiteModel.h"
#include "QMEmbeddedModels.h"
#include "QMModelContainer.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace pse
{
QMSharedModel decodeModelPayload (const void* payload, std::uint64_t numBytes)
{
    if (payload == nullptr || numBytes < 8)
        return nullptr;

    // Each decoder checks the whole magic again; the first bytes only choose the decoder.
    if (std::memcmp (payload, "NEWDRV8", 7) == 0)
        return lite::decodePayload (static_cast<const std::uint8_t*> (payload), numBytes);
    if (std::memcmp (payload, "SIMPLV7", 7) == 0)
        return full::decodePayload (static_cast<const std::uint8_t*> (payload), numBytes);
    return nullptr;
}

QMSharedModel getBuiltInModel (QMModelKind kind)
{
    // The models live as long as some engine holds them; the cache itself only remembers them.
    static std::mutex lock;
    static std::weak_ptr<const QMDecodedModel> cache[2];

    const std::lock_guard<std::mutex> guard (lock);
    auto& entry = cache[kind == QMModelKind::lite ? 0 : 1];
    if (auto model = entry.lock())
        return model;

    const auto blob = getEmbeddedContainer (kind);
    std::vector<std::uint8_t> payload;
    QMSharedModel model;
    try
    {
        if (openModelContainer (blob.data, blob.size, payload))
            model = decodeModelPayload (payload.data(), payload.size());
    }
    catch (...)
    {
        wipeAndRelease (payload);
        throw;
    }
    wipeAndRelease (payload);

    if (model != nullptr && model->getKind() != kind)
        model = nullptr;

    entry = model;
    return model;
}
} // namespace pse
