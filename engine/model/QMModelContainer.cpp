/*
 * Seals model payloads into containers and opens them again. Both directions derive a cipher key
 * and an authentication key from the container's salt and the build's secret, which is stored
 * masked and unmasked only for the derivation. Sealing enciphers first and then tags header and
 * ciphertext; opening goes the other way and deciphers only once the tag matches. ChaCha20 XORs a
 * keystream onto the data, so the same call serves both directions.
 */
#include "QMModelContainer.h"

#include "QMModelCrypto.h"
#include "QMModelSecretTable.h" // generated at configure time from the build's secret settings

#include <cstring>

namespace pse
{
namespace
{
    constexpr char containerMagic[8] = { 'Q', 'M', 'M', 'D', 'L', 'E', 'N', 'C' };
    // Bytes 0 to 7 hold the magic, 8 to 11 the version, 12 to 19 the payload length, 20 to 35 the
    // salt and 36 to 47 the nonce, which ends the 48-byte header.
    constexpr std::size_t saltOffset = 20;
    constexpr std::size_t nonceOffset = 36;
    constexpr std::size_t secretSize = 36;

    // The generated table has to match these sizes. The longest label, 30 bytes, still fits the
    // 32-byte buffer in deriveKeys with its terminating zero.
    static_assert (sizeof (modelsecret::maskedSecret) == secretSize);
    static_assert (sizeof (modelsecret::maskedRootLabel) == 24);
    static_assert (sizeof (modelsecret::maskedCipherLabel) == 26);
    static_assert (sizeof (modelsecret::maskedAuthLabel) == 30);

    std::uint32_t readLE32 (const std::uint8_t* p) noexcept
    {
        std::uint32_t value = 0;
        // Going from the last byte down makes the result independent of the host's byte order: 02
        // 00 00 00 gives 2.
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | p[i];
        return value;
    }

    std::uint64_t readLE64 (const std::uint8_t* p) noexcept
    {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = (value << 8) | p[i];
        return value;
    }

    void writeLE (std::uint8_t* p, std::uint64_t value, int numBytes) noexcept
    {
        for (int i = 0; i < numBytes; ++i)
            p[i] = (std::uint8_t) (value >> (8 * i));
    }

    // The table is read through volatile lvalues so the optimiser cannot fold the unmasking into
    // plain constants in the binary.
    void unmaskSecret (std::uint8_t (&secret)[secretSize]) noexcept
    {
        // The 16 mask bytes are used twice over the first 32 bytes; the last 4 share a single mask
        // value.
        for (std::size_t i = 0; i < 32; ++i)
            secret[i] = (std::uint8_t) (modelsecret::maskedSecret[i] ^ modelsecret::secretMask[i % 16]);
        for (std::size_t i = 32; i < secretSize; ++i)
            secret[i] = (std::uint8_t) (modelsecret::maskedSecret[i] ^ modelsecret::secretTailMask);
    }

    // Unmasks a label and appends its terminating zero; returns the number of bytes to hash.
    template <std::size_t N, std::size_t M>
    std::size_t unmaskLabel (const volatile std::uint8_t (&masked)[N], std::uint8_t (&label)[M]) noexcept
    {
        static_assert (N < M);
        for (std::size_t i = 0; i < N; ++i)
            label[i] = (std::uint8_t) (masked[i] ^ modelsecret::labelMask[i % sizeof (modelsecret::labelMask)]);
        // The zero is hashed along with the label, so a 24-byte label gives 25 bytes.
        label[N] = 0;
        return N + 1;
    }

    struct ContainerKeys
    {
        QMWipedBytes<chachaKeySize> cipher;
        QMWipedBytes<sha256Size> authentication;
    };

    // Root key = SHA-256 (root label, 0, salt, master secret); the cipher and authentication keys are
    // SHA-256 of their label, 0 and the root key. Every intermediate is wiped on the way out.
    void deriveKeys (const std::uint8_t* salt, ContainerKeys& keys)
    {
        QMWipedBytes<secretSize> secret;
        QMWipedBytes<32> label;
        QMWipedBytes<sha256Size> root;

        unmaskSecret (secret.bytes);

        auto labelSize = unmaskLabel (modelsecret::maskedRootLabel, label.bytes);
        sha256OfRanges ({ { label.bytes, labelSize }, { salt, modelContainerSaltSize }, { secret.bytes, secretSize } }, root.bytes);
        // Nothing below needs the secret, so it goes now rather than at the end of the scope.
        secureWipe (secret.bytes, secretSize);

        // The label buffer is reused; labelSize keeps leftovers of a previous label out of the
        // hash.
        labelSize = unmaskLabel (modelsecret::maskedCipherLabel, label.bytes);
        sha256OfRanges ({ { label.bytes, labelSize }, { root.bytes, sha256Size } }, keys.cipher.bytes);

        labelSize = unmaskLabel (modelsecret::maskedAuthLabel, label.bytes);
        sha256OfRanges ({ { label.bytes, labelSize }, { root.bytes, sha256Size } }, keys.authentication.bytes);
    }

    bool isKnownPayload (const std::vector<std::uint8_t>& payload) noexcept
    {
        // The size test comes first so that memcmp stays inside a short payload.
        return payload.size() >= 8
               && (std::memcmp (payload.data(), "NEWDRV8", 7) == 0 || std::memcmp (payload.data(), "SIMPLV7", 7) == 0);
    }
} // namespace

void wipeAndRelease (std::vector<std::uint8_t>& buffer) noexcept
{
    secureWipe (buffer.data(), buffer.size());
    // clear() would keep the storage allocated; the swap hands it to a temporary that frees it.
    std::vector<std::uint8_t>().swap (buffer);
}

bool openModelContainer (const void* data, std::uint64_t length, std::vector<std::uint8_t>& out)
{
    // data must not point into out, whose old storage is gone after this line.
    wipeAndRelease (out);

    if (data == nullptr || length < modelContainerOverhead)
        return false;

    const auto* bytes = static_cast<const std::uint8_t*> (data);

    if (std::memcmp (bytes, containerMagic, sizeof (containerMagic)) != 0)
        return false;

    if (readLE32 (bytes + 8) != modelContainerVersion)
        return false;

    const auto payloadSize = readLE64 (bytes + 12);
    // The length must match exactly: a 1000-byte payload needs a container of 1080 bytes. The
    // limit also bounds the allocation below.
    if (payloadSize > maxModelPayloadSize || length != payloadSize + modelContainerOverhead)
        return false;

    ContainerKeys keys;
    deriveKeys (bytes + saltOffset, keys);

    const auto tagOffset = (std::size_t) length - modelContainerTagSize;
    QMWipedBytes<sha256Size> tag;
    // The tag covers the header too, so a changed salt or nonce is caught just like changed
    // ciphertext.
    hmacSha256 (keys.authentication.bytes, sha256Size, bytes, tagOffset, tag.bytes);

    if (! tagsEqual (tag.bytes, bytes + tagOffset))
        return false;

    std::uint8_t nonce[modelContainerNonceSize];
    std::memcpy (nonce, bytes + nonceOffset, sizeof (nonce));

    out.resize ((std::size_t) payloadSize);
    if (payloadSize > 0)
        std::memcpy (out.data(), bytes + modelContainerHeaderSize, (std::size_t) payloadSize);
    chacha20Xor (out.data(), out.size(), keys.cipher.bytes, nonce);

    // sealModelContainer accepts any bytes, so a container can carry a matching tag and still be
    // turned down here, as one with an empty payload is.
    if (! isKnownPayload (out))
    {
        wipeAndRelease (out);
        return false;
    }

    return true;
}

bool sealModelContainer (const void* payload,
                         std::uint64_t size,
                         const std::uint8_t (&salt)[modelContainerSaltSize],
                         const std::uint8_t (&nonce)[modelContainerNonceSize],
                         std::vector<std::uint8_t>& out)
{
    wipeAndRelease (out);

    if ((payload == nullptr && size > 0) || size > maxModelPayloadSize)
        return false;

    // Hashing allocates memory, so the steps below can throw while out already holds the payload.
    try
    {
        out.resize ((std::size_t) size + modelContainerOverhead);
        auto* bytes = out.data();

        std::memcpy (bytes, containerMagic, sizeof (containerMagic));
        writeLE (bytes + 8, modelContainerVersion, 4);
        writeLE (bytes + 12, size, 8);
        std::memcpy (bytes + saltOffset, salt, modelContainerSaltSize);
        std::memcpy (bytes + nonceOffset, nonce, modelContainerNonceSize);
        if (size > 0)
            std::memcpy (bytes + modelContainerHeaderSize, payload, (std::size_t) size);

        ContainerKeys keys;
        deriveKeys (salt, keys);
        chacha20Xor (bytes + modelContainerHeaderSize, (std::size_t) size, keys.cipher.bytes, nonce);

        const auto tagOffset = modelContainerHeaderSize + (std::size_t) size;
        QMWipedBytes<sha256Size> tag;
        // Computed after the encryption, because opening checks the tag over the ciphertext.
        hmacSha256 (keys.authentication.bytes, sha256Size, bytes, tagOffset, tag.bytes);
        std::memcpy (bytes + tagOffset, tag.bytes, sha256Size);
    }
    catch (...)
    {
        // The buffer may still hold plaintext.
        wipeAndRelease (out);
        throw;
    }

    return true;
}
} // namespace pse
