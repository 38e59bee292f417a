#pragma once

#include "QMDecodedModel.h"

#include <cstdint>

namespace pse
{
/** A model container built into the application; empty if this build carries none. */
struct QMEmbeddedContainer
{
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

QMEmbeddedContainer getEmbeddedContainer (QMModelKind kind) noexcept;
} // namespace pse
