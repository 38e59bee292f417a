#pragma once

#include "QMModelKind.h"

#include <cstdint>
#include <memory>

namespace pse
{
/** A payload decoded into rows, scalars and network weights. Read-only once decoded, so one instance
    serves every engine of its kind in the process at once; the state an engine carries from frame to
    frame lives in the engine, never here. */
class QMDecodedModel
{
public:
    virtual ~QMDecodedModel() = default;
    virtual QMModelKind getKind() const noexcept = 0;
};

using QMSharedModel = std::shared_ptr<const QMDecodedModel>;

/** Decodes a plain payload of either kind, chosen by its first bytes; null if the payload is rejected.
    Any thread; throws std::bad_alloc only. */
QMSharedModel decodeModelPayload (const void* payload, std::uint64_t numBytes);

/** The built-in model of a kind, decoded from its embedded container on first use and shared by every
    caller while any of them holds it (decoded again after the last holder let it go). The plaintext is
    wiped as soon as it is decoded. Null if the container or its payload is rejected. Any thread (the
    first caller decodes while later ones wait); throws std::bad_alloc only. */
QMSharedModel getBuiltInModel (QMModelKind kind);
} // namespace pse
