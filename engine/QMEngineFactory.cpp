/*
 * Creates the engine for a model kind and fills it with weights, either from the shared built-in
 * model, already decoded, or from a container whose payload the engine decodes itself. Both
 * loading routes end by resetting the engine, whether loading succeeded, was refused or threw, and
 * an exception still reaches the caller. The engine reset clears frame state and does not destroy
 * the object.
 */
#include "QMEngineFactory.h"

#include "full/QFullDereverbEngine.h"
#include "lite/QLiteDereverbEngine.h"
#include "model/QMModelContainer.h"

namespace pse
{
static_assert (QLiteDereverbEngine::modelKind == QMModelKind::lite && QFullDereverbEngine::modelKind == QMModelKind::full);
static_assert (lite::maskBands <= maxMaskBands && QFullDereverbEngine::bands <= maxMaskBands);

std::unique_ptr<QMDereverbEngine> createEngine (QMModelKind kind)
{
    std::unique_ptr<QMDereverbEngine> engine;
    if (kind == QMModelKind::lite)
        engine = std::make_unique<QLiteDereverbEngine>();
    else
        engine = std::make_unique<QFullDereverbEngine>();

    engine->useWorkerThread = true;
    return engine;
}

int getResultSize (QMModelKind kind) noexcept
{
    return kind == QMModelKind::lite ? QLiteDereverbEngine::resultSize : QFullDereverbEngine::resultSize;
}

int getFramesAnalysedByPrepare (QMModelKind kind) noexcept
{
    return kind == QMModelKind::lite ? QLiteDereverbEngine::framesAnalysedByPrepare
                                     : QFullDereverbEngine::framesAnalysedByPrepare;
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
        // Wiping comes before the rethrow because unwinding would free the vector without
        // overwriting the plaintext.
        wipeAndRelease (payload);
        engine.reset();
        throw;
    }

    wipeAndRelease (payload);
    engine.reset();
    return loaded;
}

bool loadEngineModel (QMModelKind kind, QMDereverbEngine& engine)
{
    QMSharedModel decoded;
    try
    {
        decoded = getBuiltInModel (kind);
    }
    catch (...)
    {
        engine.reset();
        throw;
    }

    // A null model stops here, so useModel is not called and the result is false.
    const bool loaded = decoded != nullptr && engine.useModel (std::move (decoded));
    engine.reset();
    return loaded;
}
} // namespace pse
