/*
 * Tests the encrypted model container from its parts up to the built binaries. The cipher, the
 * HMAC, the hash over ranges and the tag comparison are checked alone first; then containers are
 * sealed, opened, altered and compared with one put together by hand. The offsets used throughout
 * follow one layout: 8 bytes of magic, a 4-byte version, an 8-byte payload length, the salt at 20,
 * the nonce at 36, the ciphertext at 48 and a 32-byte tag at the end. A container is therefore 80
 * bytes longer than its payload.
 */
#include "model/QMModelContainer.h"
#include "model/QMModelCrypto.h"

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Takes two digits per byte. A last digit without a partner is dropped, so 0a1 gives one byte, and
// an empty string gives none; a pair that does not start a hex number makes std::stoul throw.
Bytes fromHex (const std::string& hex)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back ((std::uint8_t) std::stoul (hex.substr (i, 2), nullptr, 16));
    return bytes;
}

Bytes fromText (const std::string& text)
{
    return Bytes (text.begin(), text.end());
}

std::string toHex (const std::uint8_t* data, std::size_t size)
{
    return juce::String::toHexString (data, (int) size, 0).toStdString();
}

// N comes from the destination array, so a source of another length fails the test here instead of
// overrunning dest. ASSERT_EQ needs a function that returns void, and it leaves only this one.
template <std::size_t N>
void copyTo (const Bytes& source, std::uint8_t (&dest)[N])
{
    ASSERT_EQ (source.size(), N);
    std::memcpy (dest, source.data(), N);
}

//==============================================================================
TEST (ChaCha20, MatchesRfc8439Vectors)
{
    struct Case
    {
        const char* name;
        const char* nonce;
        Bytes plaintext;
        const char* expected;
    };

    const Case cases[] = {
        // Section 2.3.2: the block function with counter 1, seen as keystream over zeros.
        { "block 2.3.2", "000000090000004a00000000", Bytes (64, 0), "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e" },
        // Section 2.4.2: 114 bytes, counters 1 and 2, the second block truncated.
        { "encryption 2.4.2", "000000000000004a00000000", fromText ("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it."), "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d" },
    };

    std::uint8_t key[pse::chachaKeySize];
    for (std::size_t i = 0; i < sizeof (key); ++i)
        key[i] = (std::uint8_t) i;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::uint8_t nonce[pse::chachaNonceSize];
        copyTo (fromHex (c.nonce), nonce);

        auto buffer = c.plaintext;
        pse::chacha20Xor (buffer.data(), buffer.size(), key, nonce);
        EXPECT_EQ (toHex (buffer.data(), buffer.size()), c.expected);

        // The same call deciphers.
        pse::chacha20Xor (buffer.data(), buffer.size(), key, nonce);
        EXPECT_EQ (buffer, c.plaintext);
    }
}

TEST (ChaCha20, PrefixesAgreeAcrossBlockBoundaryAndEmptyIsUntouched)
{
    std::uint8_t key[pse::chachaKeySize] = { 7 };
    std::uint8_t nonce[pse::chachaNonceSize] = { 9 };

    // 130 bytes need three blocks (64 + 64 + 2), so the full run goes on past the point where the
    // partial one stops. The keystream must not depend on how much of it is asked for.
    Bytes full (130, 0);
    pse::chacha20Xor (full.data(), full.size(), key, nonce);

    // 65 bytes use counters 1 and 2; the second block gives exactly one byte.
    Bytes partial (65, 0);
    pse::chacha20Xor (partial.data(), partial.size(), key, nonce);
    EXPECT_TRUE (std::equal (partial.begin(), partial.end(), full.begin()));

    std::uint8_t sentinel = 0xab;
    pse::chacha20Xor (&sentinel, 0, key, nonce);
    EXPECT_EQ (sentinel, 0xab);
}

//==============================================================================
TEST (HmacSha256, MatchesRfc4231Vectors)
{
    struct Case
    {
        const char* name;
        Bytes key;
        Bytes data;
        const char* expected; // hex; case 5 is truncated to 128 bits
    };

    Bytes key4;
    for (int i = 1; i <= 25; ++i)
        key4.push_back ((std::uint8_t) i);

    // The 131-byte keys exceed the 64-byte block of SHA-256, so HMAC hashes them first; shorter
    // keys are padded with zeros.
    const Case cases[] = {
        { "1", Bytes (20, 0x0b), fromText ("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
        { "2", fromText ("Jefe"), fromText ("what do ya want for nothing?"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
        { "3", Bytes (20, 0xaa), Bytes (50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe" },
        { "4", key4, Bytes (50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b" },
        { "5", Bytes (20, 0x0c), fromText ("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b" },
        { "6", Bytes (131, 0xaa), fromText ("Test Using Larger Than Block-Size Key - Hash Key First"), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
        { "7", Bytes (131, 0xaa), fromText ("This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm."), "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string ("RFC 4231 case ") + c.name);
        std::uint8_t tag[pse::sha256Size];
        pse::hmacSha256 (c.key.data(), c.key.size(), c.data.data(), c.data.size(), tag);
        const std::string expected = c.expected;
        // Comparing only as many digits as the vector has lets case 5, with 32 digits or 16 bytes,
        // share the loop with the full 64-digit ones.
        EXPECT_EQ (toHex (tag, sizeof (tag)).substr (0, expected.size()), expected);
    }
}

TEST (Sha256OfRanges, EqualsHashOfTheConcatenation)
{
    // The empty range in the middle must add nothing: 5 + 0 + 13 bytes hash like the joined 18.
    const auto a = fromText ("Quill"), b = fromText (""), c = fromText ("mar container");
    std::uint8_t digest[pse::sha256Size];
    pse::sha256OfRanges ({ { a.data(), a.size() }, { b.data(), b.size() }, { c.data(), c.size() } }, digest);

    const std::string joined = "Quillmar container";
    EXPECT_EQ (toHex (digest, sizeof (digest)), juce::SHA256 (joined.data(), joined.size()).toHexString().toStdString());
}

TEST (TagsEqual, DetectsADifferenceInAnyByte)
{
    std::uint8_t a[32], b[32];
    for (int i = 0; i < 32; ++i)
        a[i] = b[i] = (std::uint8_t) (i * 37);

    EXPECT_TRUE (pse::tagsEqual (a, b));
    for (int i = 0; i < 32; ++i)
    {
        // Flips the top bit of one byte; the second XOR restores it, so each pass differs in byte
        // i alone. A comparison that stopped short of the last byte would show up at i = 31.
        b[i] ^= 0x80;
        EXPECT_FALSE (pse::tagsEqual (a, b)) << "byte " << i;
        b[i] ^= 0x80;
    }
}

//==============================================================================
const std::uint8_t testSalt[pse::modelContainerSaltSize] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
const std::uint8_t testNonce[pse::modelContainerNonceSize] = { 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab };

// Sealing does not judge the payload's kind: the rejection test below seals empty and unknown
// payloads through this helper and relies on that, so their refusal comes from opening. The fixed
// salt and nonce make the result repeatable.
Bytes seal (const Bytes& payload)
{
    Bytes container;
    EXPECT_TRUE (pse::sealModelContainer (payload.data(), payload.size(), testSalt, testNonce, container));
    return container;
}

// size must be at least 8, since the kind mark and the eighth byte are written without a check.
// The rest follows i * 131 + 17 modulo 256, so a copy shifted by a few bytes would not compare
// equal.
Bytes litePayload (std::size_t size, std::uint8_t eighthByte = 0)
{
    Bytes payload (size);
    for (std::size_t i = 0; i < size; ++i)
        payload[i] = (std::uint8_t) (i * 131 + 17);
    std::memcpy (payload.data(), "NEWDRV8", 7);
    payload[7] = eighthByte;
    return payload;
}

// Stale content for the output vector: it shows whether opening replaces what was there on success
// and clears it on failure.
Bytes junk()
{
    return Bytes (123, 0x5a);
}

// Rebuilds a container from first principles with the build's settings, which the test receives in hex.
// Sealing and opening share their key derivation, so this is what shows the masked table unmasks to the
// configured secret and labels.
TEST (ModelContainer, SealMatchesAnIndependentConstructionUnderTheBuildSecret)
{
    const auto secret = fromHex (QM_TEST_MODEL_SECRET_HEX);
    ASSERT_EQ (secret.size(), 36u);

    auto sha = [] (const Bytes& data)
    {
        const auto raw = juce::SHA256 (data.data(), data.size()).getRawData();
        return Bytes (static_cast<const std::uint8_t*> (raw.getData()), static_cast<const std::uint8_t*> (raw.getData()) + raw.getSize());
    };
    auto concat = [] (std::initializer_list<Bytes> parts)
    {
        Bytes joined;
        for (const auto& part : parts)
            joined.insert (joined.end(), part.begin(), part.end());
        return joined;
    };
    // The zero byte ends the label and is part of what gets hashed; fromHex alone would leave it
    // out.
    auto labelWithZero = [] (const char* hex)
    {
        auto label = fromHex (hex);
        label.push_back (0);
        return label;
    };

    const Bytes salt (std::begin (testSalt), std::end (testSalt));
    const Bytes nonce (std::begin (testNonce), std::end (testNonce));
    // The root is the hash of label, salt and secret; both working keys are hashes of their own
    // label and the root. The labels keep the cipher key and the tag key apart, and a new salt
    // changes both.
    const auto root = sha (concat ({ labelWithZero (QM_TEST_MODEL_LABEL_ROOT_HEX), salt, secret }));
    const auto cipherKey = sha (concat ({ labelWithZero (QM_TEST_MODEL_LABEL_CIPHER_HEX), root }));
    const auto authKey = sha (concat ({ labelWithZero (QM_TEST_MODEL_LABEL_AUTH_HEX), root }));

    const auto payload = litePayload (100);
    Bytes expected = concat ({ fromText ("QMMDLENC"), { 2, 0, 0, 0 }, { 100, 0, 0, 0, 0, 0, 0, 0 }, salt, nonce, payload });

    std::uint8_t key[32];
    copyTo (cipherKey, key);
    // Enciphers in place from byte 48 on, so the header, salt and nonce stay readable. This has to
    // come before the HMAC, which covers everything up to the end of the ciphertext, 48 + 100 =
    // 148 bytes; over the plaintext the tag would not match.
    pse::chacha20Xor (expected.data() + 48, payload.size(), key, testNonce);

    std::uint8_t tag[32];
    pse::hmacSha256 (authKey.data(), authKey.size(), expected.data(), expected.size(), tag);
    expected.insert (expected.end(), std::begin (tag), std::end (tag));

    EXPECT_EQ (seal (payload), expected);
}

TEST (ModelContainer, RoundTripsPayloadsOfBothKinds)
{
    auto full = litePayload (4096);
    std::memcpy (full.data(), "SIMPLV7", 7);

    // Sizes around the 64-byte cipher block; a nonzero eighth byte is not the container's business.
    const Bytes payloads[] = { litePayload (8), litePayload (64), litePayload (65), litePayload (1000, 0x01), full };

    for (const auto& payload : payloads)
    {
        SCOPED_TRACE (payload.size());
        const auto container = seal (payload);
        ASSERT_EQ (container.size(), payload.size() + 80);
        EXPECT_NE (std::memcmp (container.data() + 48, payload.data(), 8), 0) << "payload stored in the clear";

        auto out = junk();
        ASSERT_TRUE (pse::openModelContainer (container.data(), container.size(), out));
        EXPECT_EQ (out, payload);
    }
}

TEST (ModelContainer, AnotherSaltGivesAnotherCiphertext)
{
    const auto payload = litePayload (64);
    const auto a = seal (payload);

    Bytes b;
    // Payload and nonce are the same as for a, so the changed bytes come from the key that the
    // salt leads to. Opening is given no salt, so it has to read it from the container.
    std::uint8_t otherSalt[16] = {};
    ASSERT_TRUE (pse::sealModelContainer (payload.data(), payload.size(), otherSalt, testNonce, b));
    EXPECT_FALSE (std::equal (a.begin() + 48, a.begin() + 56, b.begin() + 48));

    auto out = junk();
    EXPECT_TRUE (pse::openModelContainer (b.data(), b.size(), out));
}

TEST (ModelContainer, RejectsMalformedOrAlteredContainersWithOutEmpty)
{
    // 200 payload bytes make a container of 280. The lambdas copy it and change one byte, so each
    // altered container breaks in one place.
    const auto valid = seal (litePayload (200));
    const auto size = valid.size();

    auto with = [&valid] (std::size_t offset, std::uint8_t value)
    {
        auto altered = valid;
        altered[offset] = value;
        return altered;
    };
    auto flipped = [&valid] (std::size_t offset)
    {
        auto altered = valid;
        altered[offset] ^= 0x10;
        return altered;
    };

    auto withTrailingByte = valid;
    withTrailingByte.push_back (0);

    // A length field just over 64 MiB with a matching total length; the buffer itself stays small, as the
    // check must come before anything reads past the header.
    auto oversized = valid;
    // 64 MiB is 67108864, so the field holds 67108865, written low byte first, and the length
    // passed below is 67108945.
    const std::uint64_t bigPayload = pse::maxModelPayloadSize + 1;
    for (int i = 0; i < 8; ++i)
        oversized[12 + (std::size_t) i] = (std::uint8_t) (bigPayload >> (8 * i));

    // Holds bare pointers, so the containers it refers to are named locals that live to the end of
    // the test; a temporary would be gone before the loop.
    struct Case
    {
        const char* name;
        const std::uint8_t* data;
        std::uint64_t length;
    };

    const auto wrongMagic = with (3, 'X');
    const auto version1 = with (8, 1);
    const auto version3 = with (8, 3);
    // The flips at 25, 47, 148 and the last byte fall in salt, nonce, ciphertext and tag. They
    // leave magic, version and length intact, so it is the tag check that has to refuse them.
    const auto saltFlipped = flipped (20 + 5);
    const auto nonceFlipped = flipped (36 + 11);
    const auto cipherFlipped = flipped (48 + 100);
    const auto tagFlipped = flipped (size - 1);
    // These three carry valid tags, so a rule on the payload itself has to refuse them: it is
    // empty, of no known kind, or seven bytes long where the shortest accepted one has eight.
    const auto emptyPayload = seal ({});
    const auto unknownKind = seal (fromText ("NEWDRV9 payload"));
    const auto shortPayload = seal (fromText ("NEWDRV8"));

    const Case cases[] = {
        { "length 79", valid.data(), 79 },
        { "null data", nullptr, size },
        { "wrong magic", wrongMagic.data(), size },
        { "version 1", version1.data(), size },
        { "version 3", version3.data(), size },
        { "one trailing byte", withTrailingByte.data(), withTrailingByte.size() },
        { "one byte short", valid.data(), size - 1 },
        { "payload over 64 MiB", oversized.data(), bigPayload + 80 },
        { "salt bit flipped", saltFlipped.data(), size },
        { "nonce bit flipped", nonceFlipped.data(), size },
        { "ciphertext bit flipped", cipherFlipped.data(), size },
        { "tag bit flipped", tagFlipped.data(), size },
        { "empty payload, valid tag", emptyPayload.data(), emptyPayload.size() },
        { "seven-byte payload", shortPayload.data(), shortPayload.size() },
        { "unknown payload kind", unknownKind.data(), unknownKind.size() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto out = junk();
        EXPECT_FALSE (pse::openModelContainer (c.data, c.length, out));
        EXPECT_TRUE (out.empty());
        // Clearing alone would keep the 123 bytes of storage; a capacity of 0 demands that it is
        // given back.
        EXPECT_EQ (out.capacity(), 0u);
    }

    // The same valid container still opens, so each case failed for its own reason.
    auto out = junk();
    EXPECT_TRUE (pse::openModelContainer (valid.data(), valid.size(), out));
}

TEST (ModelContainer, SealRefusesWhatCouldNotBeOpened)
{
    Bytes out = junk();
    EXPECT_FALSE (pse::sealModelContainer (nullptr, 10, testSalt, testNonce, out));
    EXPECT_TRUE (out.empty());

    const std::uint8_t byte = 0;
    // Only one byte stands behind the pointer, so the size has to be refused before the payload is
    // read.
    EXPECT_FALSE (pse::sealModelContainer (&byte, pse::maxModelPayloadSize + 1, testSalt, testNonce, out));
    EXPECT_TRUE (out.empty());
}

//==============================================================================
// The shipped binaries must carry the secret and labels only in masked form. Every 8-byte run of the secret is
// searched for, which also catches unmasked constants the optimiser might have split into immediates.
TEST (ModelContainer, BinariesHoldNoPlainSecretOrLabel)
{
    // Each binary that carries the model code, with a text of its own the scan must find (positive control).
    struct Binary
    {
        const char* path;
        const char* ownText;
    };
    // The pack tool is scanned in every build, the others only where their paths are defined; the
    // VST3 path comes with the LV2 one.
    std::vector<Binary> binaries { { QM_PACK_TOOL_PATH, "quillmar-pack [--salt-hex HEX32]" } };
#ifdef QM_APP_PATH
    binaries.push_back ({ QM_APP_PATH, "[Quillmar] Could not activate assigned channels: " });
#endif
#ifdef QM_RENDER_PATH
    // A literal that stays one piece: mingw's GCC builds the usage text's std::string from immediates.
    binaries.push_back ({ QM_RENDER_PATH, "several inputs need -o DIR or --suffix TEXT" });
#endif
#ifdef QM_PLUGIN_LV2_PATH
    binaries.push_back ({ QM_PLUGIN_LV2_PATH, "[Quillmar] Sample rate " });
    binaries.push_back ({ QM_PLUGIN_VST3_PATH, "[Quillmar] Sample rate " });
#endif

    const auto secret = fromHex (QM_TEST_MODEL_SECRET_HEX);
    ASSERT_EQ (secret.size(), 36u);

    for (const auto& b : binaries)
    {
        SCOPED_TRACE (b.path);
        std::ifstream stream (b.path, std::ios::binary);
        ASSERT_TRUE (stream.good()) << "cannot read " << b.path;
        // Binary mode and the stream buffer iterators keep every byte, zeros included. The extra
        // parentheses stop the line from being read as a function declaration.
        const std::string binary ((std::istreambuf_iterator<char> (stream)), std::istreambuf_iterator<char>());
        // Without this a wrong or empty file would pass, because no search in it finds anything.
        ASSERT_NE (binary.find (b.ownText), std::string::npos);

        // 36 bytes give 29 overlapping windows, starting at 0 to 28. A run of 8 or more secret
        // bytes contains at least one of them whole.
        for (std::size_t start = 0; start + 8 <= secret.size(); ++start)
        {
            const std::string window (secret.begin() + (std::ptrdiff_t) start, secret.begin() + (std::ptrdiff_t) start + 8);
            EXPECT_EQ (binary.find (window), std::string::npos) << "secret bytes " << start << " to " << start + 7 << " appear in the clear";
        }

        for (const auto* labelHex : { QM_TEST_MODEL_LABEL_ROOT_HEX, QM_TEST_MODEL_LABEL_CIPHER_HEX, QM_TEST_MODEL_LABEL_AUTH_HEX })
        {
            const auto label = fromHex (labelHex);
            EXPECT_EQ (binary.find (std::string (label.begin(), label.end())), std::string::npos) << "a key label appears in the clear";
        }
    }
}
} // namespace
