// libFuzzer target: model containers as they arrive from disk or from the build.

#include "model/QMModelContainer.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    std::vector<std::uint8_t> payload;
    const bool opened = pse::openModelContainer (data, size, payload);
    if (! opened && ! payload.empty())
        __builtin_trap(); // a failed open must leave nothing behind
    return 0;
}
