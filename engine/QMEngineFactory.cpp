/*
 * Builds the engine for a model number and loads its model, from the shared built-in decode or a
 * caller's container, resetting the engine whether the load succeeds, fails or throws.
 */
#include "QMEngineFactory.h"

#include "full/QFullDereverbEngine.h"
#include "lite/QLiteDereverbEngine.h"
#include "model/QMModelContainer.h"

namespace pse
{
std::unique_ptr<QMDereverbEngine> createEngine (int model)
{
    std::unique_ptr<QMDereverbEngine> engine;
    if (modelKind (model) == QMModelKind::lite)
        engine = std::make_unique<QLiteDereverbEngine>();
    else
        engine = std::make_unique<QFullDereverbEngine>();

    engine->useWorkerThread = true;
    return engine;
}

bool loadEngineModelFromContainer (const void* container, std::uint64_t size, QMDereverbEngine& engine)
{
    std::vector<std::uint8_t> payload;
    bool loaded = false;

    try
    {
        if (openModelContainer (container, size, payload))
            loaded = engine.loadModel (payload.data(), payload.size());
    }
    catch (...)
    {
        // An exception would skip the wipe below, so the plaintext is wiped here before it is
        // rethrown.
        wipeAndRelease (payload);
        engine.reset();
        throw;
    }

    wipeAndRelease (payload);
    engine.reset();
    return loaded;
}

bool loadEngineModel (int model, QMDereverbEngine& engine)
{
    QMSharedModel decoded;
    try
    {
        decoded = getBuiltInModel (modelKind (model));
    }
    catch (...)
    {
        engine.reset();
        throw;
    }

    // A null model short-circuits before useModel, so the engine is only reset and the result is
    // false.
    const bool loaded = decoded != nullptr && engine.useModel (std::move (decoded));
    engine.reset();
    return loaded;
}
} // namespace pse
