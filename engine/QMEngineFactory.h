#pragma once

#include "QMDereverbEngine.h"

#include <cstdint>
#include <memory>

namespace pse
{
/** Model numbers: 1 is Lite; any other value is Full. */
inline constexpr int liteModel = 1;
inline constexpr int fullModel = 0;

/** A model container built into the application; empty if this build carries none. */
struct QMEmbeddedContainer
{
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

QMEmbeddedContainer getEmbeddedContainer (int model) noexcept;

/** Constructs the engine of a model kind with useWorkerThread set; no model is loaded yet. */
std::unique_ptr<QMDereverbEngine> createEngine (int model);

/** Opens the built-in container of the model, hands the payload to the engine, wipes the plaintext and
    resets the engine. True if the engine's model loaded. */
bool loadEngineModel (int model, QMDereverbEngine& engine);

/** As loadEngineModel, with a container supplied by the caller. */
bool loadEngineModelFromContainer (const void* container, std::uint64_t size, QMDereverbEngine& engine);
} // namespace pse
