#include "QMEmbeddedModels.h"

// Defined in the sources generated from engine/model/containers/ (see embed/EmbedModels.cmake).
namespace pse::embedded
{
extern const unsigned char liteContainer[];
extern const unsigned long long liteContainer_size;
extern const unsigned char fullContainer[];
extern const unsigned long long fullContainer_size;
} // namespace pse::embedded

namespace pse
{
QMEmbeddedContainer getEmbeddedContainer (QMModelKind kind) noexcept
{
    if (kind == QMModelKind::lite)
        return { embedded::liteContainer, (std::uint64_t) embedded::liteContainer_size };

    return { embedded::fullContainer, (std::uint64_t) embedded::fullContainer_size };
}
} // namespace pse
