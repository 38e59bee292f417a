#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pse
{
/** Layout of a "QMMDLENC" model container: 48-byte header (magic, version 2, payload length, salt,
    nonce), the ChaCha20 ciphertext, then an HMAC-SHA256 tag over everything before it. */
inline constexpr std::uint32_t modelContainerVersion = 2;
inline constexpr std::size_t modelContainerHeaderSize = 48;
inline constexpr std::size_t modelContainerTagSize = 32;
inline constexpr std::size_t modelContainerOverhead = modelContainerHeaderSize + modelContainerTagSize;
inline constexpr std::size_t modelContainerSaltSize = 16;
inline constexpr std::size_t modelContainerNonceSize = 12;
inline constexpr std::uint64_t maxModelPayloadSize = 0x4000000; // 64 MiB

/** Verifies and deciphers a "QMMDLENC" model container.

    data may be null; length is the container's size in bytes. On success out holds exactly the plain
    payload; on any failure it is empty. out is emptied, and its storage released, before any check.
    Silent: no message on failure. Any thread; keeps no state between calls. Throws std::bad_alloc only. */
bool openModelContainer (const void* data, std::uint64_t length, std::vector<std::uint8_t>& out);

/** Writes a container holding the payload, enciphered and tagged under the build's master secret with
    the given salt and nonce (each must be fresh per container). Used by the packing tool; the payload is
    not examined, so any bytes can be sealed. Returns false, with out empty, if payload is null while size
    is non-zero or if size exceeds maxModelPayloadSize. Any thread. Throws std::bad_alloc only. */
bool sealModelContainer (const void* payload,
                         std::uint64_t size,
                         const std::uint8_t (&salt)[modelContainerSaltSize],
                         const std::uint8_t (&nonce)[modelContainerNonceSize],
                         std::vector<std::uint8_t>& out);

/** Overwrites a buffer with zeros in a way the compiler may not drop, then releases its storage. */
void wipeAndRelease (std::vector<std::uint8_t>& buffer) noexcept;
} // namespace pse
