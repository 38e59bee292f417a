#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// The primitives behind the model container: SHA-256 over several ranges, HMAC-SHA256 and ChaCha20.
// None of them keeps state between calls; all may run on any thread.
namespace pse
{
inline constexpr std::size_t sha256Size = 32;
inline constexpr std::size_t chachaKeySize = 32;
inline constexpr std::size_t chachaNonceSize = 12;

/** One input range of sha256OfRanges. */
struct QMByteRange
{
    const void* data = nullptr;
    std::size_t size = 0;
};

/** Overwrites memory with zeros through volatile stores, so the compiler cannot drop the writes. */
void secureWipe (void* data, std::size_t size) noexcept;

/** A fixed-size stack buffer for key material, wiped when it goes out of scope (also during unwinding). */
template <std::size_t N>
struct QMWipedBytes
{
    std::uint8_t bytes[N] = {};

    QMWipedBytes() = default;
    QMWipedBytes (const QMWipedBytes&) = delete;
    QMWipedBytes& operator= (const QMWipedBytes&) = delete;
    ~QMWipedBytes() { secureWipe (bytes, N); }
};

/** SHA-256 of the concatenation of the ranges, in order. The ranges are copied into one temporary
    buffer, which is overwritten with zeros before it is released. Throws std::bad_alloc only. */
void sha256OfRanges (std::initializer_list<QMByteRange> ranges, std::uint8_t (&digest)[sha256Size]);

/** HMAC-SHA256 (RFC 2104, 64-byte block). Keys longer than the block are hashed first.
    Throws std::bad_alloc only. */
void hmacSha256 (const std::uint8_t* key, std::size_t keySize, const void* data, std::size_t size, std::uint8_t (&tag)[sha256Size]);

/** XORs the ChaCha20 keystream (RFC 8439, 20 rounds) into the buffer in place. The 32-bit block counter
    starts at 1; the last block is truncated; a size of 0 changes nothing. Enciphers and deciphers. */
void chacha20Xor (std::uint8_t* data,
                  std::size_t size,
                  const std::uint8_t (&key)[chachaKeySize],
                  const std::uint8_t (&nonce)[chachaNonceSize]) noexcept;

/** Compares two 32-byte tags in time independent of their contents: every byte pair is XORed, the
    results ORed together, and the total is tested once. */
bool tagsEqual (const std::uint8_t* a, const std::uint8_t* b) noexcept;
} // namespace pse
