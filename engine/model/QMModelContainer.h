#pragma once

#include <cstdint>
#include <vector>

namespace pse
{
/** Verifies and deciphers a "QMMDLENC" model container.

    data may be null; length is the container's size in bytes. On success out holds exactly the plain
    payload; on any failure it is empty. out is emptied, and its storage released, before any check.
    Silent: no message on failure. Any thread; keeps no state between calls. */
bool openModelContainer (const void* data, std::uint64_t length, std::vector<std::uint8_t>& out);

/** Overwrites a buffer with zeros in a way the compiler may not drop, then releases its storage. */
void wipeAndRelease (std::vector<std::uint8_t>& buffer) noexcept;
} // namespace pse
