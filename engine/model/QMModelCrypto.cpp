/*
 * Provides the primitives the model container is built on: a wipe, SHA-256 over several ranges,
 * HMAC-SHA256, ChaCha20 and a tag comparison. The hash comes from JUCE and is given one contiguous
 * range, so sha256OfRanges first joins its input in a temporary buffer; hmacSha256 builds on two
 * such calls. The cipher is written out here and makes its keystream one 64-byte block at a time.
 */
#include "QMModelCrypto.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace pse
{
void secureWipe (void* data, std::size_t size) noexcept
{
    // Writes through volatile must be carried out, even when the memory is never read again.
    auto* p = static_cast<volatile std::uint8_t*> (data);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
}

namespace
{
    // Hashes one contiguous range. juce::SHA256 keeps its digest in the object, so the object lives in
    // raw storage that is wiped after it is destroyed; the digest's heap copy is wiped as well.
    void sha256Contiguous (const void* data, std::size_t size, std::uint8_t (&digest)[sha256Size])
    {
        alignas (juce::SHA256) unsigned char storage[sizeof (juce::SHA256)];
        auto* hash = new (storage) juce::SHA256 (data, size);

        auto raw = hash->getRawData();
        std::memcpy (digest, raw.getData(), sha256Size);
        secureWipe (raw.getData(), raw.getSize());

        hash->~SHA256();
        secureWipe (storage, sizeof (storage));
    }

    // Wipes in a destructor so that an exception cannot skip it.
    struct WipeOnExit
    {
        std::vector<std::uint8_t>& buffer;
        ~WipeOnExit() { secureWipe (buffer.data(), buffer.size()); }
    };

    inline std::uint32_t rotateLeft (std::uint32_t x, int n) noexcept
    {
        // n must lie between 1 and 31, as n = 0 would shift right by 32, which is undefined.
        // quarterRound uses 16, 12, 8 and 7.
        return (x << n) | (x >> (32 - n));
    }

    inline std::uint32_t readLE32 (const std::uint8_t* p) noexcept
    {
        return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24);
    }

    inline void quarterRound (std::uint32_t* s, int a, int b, int c, int d) noexcept
    {
        s[a] += s[b];
        s[d] = rotateLeft (s[d] ^ s[a], 16);
        s[c] += s[d];
        s[b] = rotateLeft (s[b] ^ s[c], 12);
        s[a] += s[b];
        s[d] = rotateLeft (s[d] ^ s[a], 8);
        s[c] += s[d];
        s[b] = rotateLeft (s[b] ^ s[c], 7);
    }

    // Writes the 64-byte serialised block for the given initial state.
    void chachaBlock (const std::uint32_t (&input)[16], std::uint8_t (&out)[64]) noexcept
    {
        std::uint32_t s[16];
        // Works on a copy: input is added back after the rounds, and the caller steps its counter
        // for the next block.
        std::memcpy (s, input, sizeof (s));

        // Ten passes of two rounds make the 20 rounds of ChaCha20. The first four calls mix the
        // columns of the 4 × 4 state, the last four its diagonals.
        for (int i = 0; i < 10; ++i)
        {
            quarterRound (s, 0, 4, 8, 12);
            quarterRound (s, 1, 5, 9, 13);
            quarterRound (s, 2, 6, 10, 14);
            quarterRound (s, 3, 7, 11, 15);
            quarterRound (s, 0, 5, 10, 15);
            quarterRound (s, 1, 6, 11, 12);
            quarterRound (s, 2, 7, 8, 13);
            quarterRound (s, 3, 4, 9, 14);
        }

        for (int i = 0; i < 16; ++i)
        {
            const auto word = s[i] + input[i];
            out[4 * i] = (std::uint8_t) word;
            out[4 * i + 1] = (std::uint8_t) (word >> 8);
            out[4 * i + 2] = (std::uint8_t) (word >> 16);
            out[4 * i + 3] = (std::uint8_t) (word >> 24);
        }

        secureWipe (s, sizeof (s));
    }
} // namespace

void sha256OfRanges (std::initializer_list<QMByteRange> ranges, std::uint8_t (&digest)[sha256Size])
{
    std::size_t total = 0;
    for (const auto& range : ranges)
        total += range.size;

    // Allocated once at full size, so no regrowth leaves an unwiped copy behind.
    std::vector<std::uint8_t> joined (total);
    // Declared after joined and so destroyed before it, while the bytes still exist.
    WipeOnExit wipe { joined };

    auto* dest = joined.data();
    for (const auto& range : ranges)
    {
        if (range.size > 0)
            std::memcpy (dest, range.data, range.size);
        dest += range.size;
    }

    sha256Contiguous (joined.data(), joined.size(), digest);
}

void hmacSha256 (const std::uint8_t* key, std::size_t keySize, const void* data, std::size_t size, std::uint8_t (&tag)[sha256Size])
{
    constexpr std::size_t blockSize = 64;
    QMWipedBytes<blockSize> block;
    QMWipedBytes<blockSize> pad;
    QMWipedBytes<sha256Size> inner;

    if (keySize > blockSize)
    {
        QMWipedBytes<sha256Size> hashedKey;
        sha256Contiguous (key, keySize, hashedKey.bytes);
        std::memcpy (block.bytes, hashedKey.bytes, sha256Size);
    }
    else if (keySize > 0)
    {
        // A 32-byte key fills half the block; the other half keeps what block was created with,
        // which HMAC needs to be zero.
        std::memcpy (block.bytes, key, keySize);
    }

    for (std::size_t i = 0; i < blockSize; ++i)
        pad.bytes[i] = (std::uint8_t) (block.bytes[i] ^ 0x36);
    // Joining copies the data behind the pad, so this call takes size + 64 bytes of temporary
    // memory.
    sha256OfRanges ({ { pad.bytes, blockSize }, { data, size } }, inner.bytes);

    for (std::size_t i = 0; i < blockSize; ++i)
        pad.bytes[i] = (std::uint8_t) (block.bytes[i] ^ 0x5c);
    sha256OfRanges ({ { pad.bytes, blockSize }, { inner.bytes, sha256Size } }, tag);
}

void chacha20Xor (std::uint8_t* data,
                  std::size_t size,
                  const std::uint8_t (&key)[chachaKeySize],
                  const std::uint8_t (&nonce)[chachaNonceSize]) noexcept
{
    if (size == 0)
        return;

    std::uint32_t state[16] = { 0x61707865, 0x3320646e, 0x79622d32, 0x6b206574 };
    for (int i = 0; i < 8; ++i)
        state[4 + i] = readLE32 (key + 4 * i);
    // Word 12 is the block counter. Sealed containers depend on its start at 1: another value
    // would decipher them to different bytes.
    state[12] = 1;
    for (int i = 0; i < 3; ++i)
        state[13 + i] = readLE32 (nonce + 4 * i);

    std::uint8_t keystream[64];

    for (std::size_t offset = 0; offset < size; offset += 64)
    {
        chachaBlock (state, keystream);
        // The last block may use only part of its keystream: 100 bytes take 64 and then 36.
        const auto count = std::min<std::size_t> (64, size - offset);
        for (std::size_t i = 0; i < count; ++i)
            data[offset + i] ^= keystream[i];
        // The counter has 32 bits; a payload of 64 MiB takes 2^20 blocks, far from wrapping.
        ++state[12];
    }

    secureWipe (keystream, sizeof (keystream));
    secureWipe (state, sizeof (state));
}

bool tagsEqual (const std::uint8_t* a, const std::uint8_t* b) noexcept
{
    // Goes through all 32 bytes without an early exit, so the time taken does not tell where the
    // tags differ; volatile keeps the compiler from adding one.
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < sha256Size; ++i)
        difference = (std::uint8_t) (difference | (a[i] ^ b[i]));
    return difference == 0;
}
} // namespace pse
