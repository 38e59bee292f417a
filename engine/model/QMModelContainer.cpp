#include "QMModelContainer.h"

#include <algorithm>

// Placeholder until the container reader lands: nothing opens.
namespace pse
{
void wipeAndRelease (std::vector<std::uint8_t>& buffer) noexcept
{
    volatile std::uint8_t* p = buffer.data();
    for (size_t i = 0; i < buffer.size(); ++i)
        p[i] = 0;
    std::vector<std::uint8_t>().swap (buffer);
}

bool openModelContainer (const void*, std::uint64_t, std::vector<std::uint8_t>& out)
{
    wipeAndRelease (out);
    return false;
}
} // namespace pse
