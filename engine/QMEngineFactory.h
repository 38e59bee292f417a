#pragma once

#include "QMDereverbEngine.h"
#include "model/QMEmbeddedModels.h"

#include <cstdint>
#include <memory>

namespace pse
{
/** Constructs the engine of a model kind with useWorkerThread set; no model is loaded yet. */
std::unique_ptr<QMDereverbEngine> createEngine (QMModelKind kind);

/** Floats in one network result of the kind's engine (Lite 25, Full 128), for code that needs it before
    an engine exists; an engine answers getResultSize. */
int getResultSize (QMModelKind kind) noexcept;

/** Frames of silence the kind's engine analyses and applies in prepare, before any audio (Lite 1, Full 0). */
int getFramesAnalysedByPrepare (QMModelKind kind) noexcept;

/** Gives the engine the built-in model of its kind, decoded once per process and shared by every engine
    that uses it (the container is opened and its plaintext wiped on first use only), then resets the
    engine. True if the engine's model loaded. */
bool loadEngineModel (QMModelKind kind, QMDereverbEngine& engine);

/** Opens a container supplied by the caller, hands the payload to the engine, wipes the plaintext and
    resets the engine. The engine decodes its own copy. True if the engine's model loaded. */
bool loadEngineModelFromContainer (const void* container, std::uint64_t size, QMDereverbEngine& engine);
} // namespace pse
