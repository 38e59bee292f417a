#pragma once

#include "QMDereverbEngine.h"
#include "model/QMEmbeddedModels.h"

#include <cstdint>
#include <memory>

namespace pse
{
/** Model numbers as the processor stores them: 1 is Lite; any other value is Full. */
inline constexpr int liteModel = 1;
inline constexpr int fullModel = 0;

inline QMModelKind modelKind (int model) noexcept { return model == liteModel ? QMModelKind::lite : QMModelKind::full; }

/** Constructs the engine of a model kind with useWorkerThread set; no model is loaded yet. */
std::unique_ptr<QMDereverbEngine> createEngine (int model);

/** Gives the engine the built-in model of its kind, decoded once per process and shared by every engine
    that uses it (the container is opened and its plaintext wiped on first use only), then resets the
    engine. True if the engine's model loaded. */
bool loadEngineModel (int model, QMDereverbEngine& engine);

/** Opens a container supplied by the caller, hands the payload to the engine, wipes the plaintext and
    resets the engine. The engine decodes its own copy. True if the engine's model loaded. */
bool loadEngineModelFromContainer (const void* container, std::uint64_t size, QMDereverbEngine& engine);
} // namespace pse
