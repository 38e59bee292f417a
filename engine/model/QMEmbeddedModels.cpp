#include "../QMEngineFactory.h"

namespace pse
{
// No trained models are built in yet.
QMEmbeddedContainer getEmbeddedContainer (int) noexcept
{
    return {};
}
} // namespace pse
