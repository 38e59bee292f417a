// quillmar-pack: seals a model payload into a "QMMDLENC" container under the build's master secret, or
// verifies and deciphers one. Runs on the main thread only.
//
//   quillmar-pack [--salt-hex HEX32] [--nonce-hex HEX24] PAYLOAD OUT
//   quillmar-pack --open IN OUT

#include "model/QMModelContainer.h"
#include "model/QMModelCrypto.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace
{
const char* const usage = "usage: quillmar-pack [--salt-hex HEX32] [--nonce-hex HEX24] PAYLOAD OUT | quillmar-pack --open IN OUT";

// Thrown by the steps below and caught in main, which prints the message and exits with status 1.
// The braces usually give only the message, so showUsage stays false; errors in the arguments'
// form pass true to have the usage text added.
struct Failure
{
    std::string message;
    bool showUsage = false;
};

// Zeroes the buffer when it goes out of scope, so no plaintext survives an error path.
struct WipedBuffer
{
    // Must be empty when it is filled: growing a vector that already holds plaintext could move it
    // to a new block and free the old one without wiping it.
    std::vector<std::uint8_t> bytes;
    ~WipedBuffer() { pse::wipeAndRelease (bytes); }
};

// N is deduced from the array passed in, so the digit count required follows the buffer's size: a
// 12-byte array needs exactly 24 digits.
template <std::size_t N>
void parseHex (const std::string& option, const std::string& text, std::uint8_t (&bytes)[N])
{
    if (text.size() != 2 * N)
        throw Failure { option + " needs exactly " + std::to_string (2 * N) + " hex digits" };

    for (std::size_t i = 0; i < N; ++i)
    {
        // The lookup gives -1 for a character that is not a hex digit, which the check below
        // relies on.
        const auto high = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) text[2 * i]);
        const auto low = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) text[2 * i + 1]);
        if (high < 0 || low < 0)
            throw Failure { option + " is not hexadecimal" };
        // The first digit of a pair is the high half: "a3" gives (10 << 4) | 3 = 163.
        bytes[i] = (std::uint8_t) ((high << 4) | low);
    }
}

// Salt and nonce must be unpredictable and fresh per container. std::random_device draws on the
// operating system's entropy source with libstdc++ (getrandom, /dev/urandom or the CPU's generator)
// and MSVC (RtlGenRandom); juce::Random is not suitable here.
template <std::size_t N>
void fillRandom (std::uint8_t (&bytes)[N])
{
    std::random_device device;
    for (std::size_t i = 0; i < N; i += 4)
    {
        // Each draw fills up to four bytes, lowest byte first. With N = 6 the second draw supplies
        // two bytes and its upper half is dropped.
        const auto word = (std::uint32_t) device();
        for (std::size_t j = 0; j < 4 && i + j < N; ++j)
            bytes[i + j] = (std::uint8_t) (word >> (8 * j));
    }
}

// A relative path is resolved against the working directory; an absolute one is taken as it is.
juce::File fileFromArgument (const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.c_str()));
}

void readWholeFile (const std::string& path, std::uint64_t sizeLimit, const char* what, std::vector<std::uint8_t>& bytes)
{
    const auto file = fileFromArgument (path);
    if (! file.existsAsFile())
        throw Failure { std::string ("cannot read ") + what + " '" + path + "': no such file" };

    // Checked before anything is allocated. The read below takes an int count, so a caller's
    // sizeLimit must not exceed what an int holds.
    const auto size = (std::uint64_t) file.getSize();
    if (size > sizeLimit)
        throw Failure { std::string (what) + " '" + path + "' is too large (" + std::to_string (size) + " bytes)" };

    juce::FileInputStream stream (file);
    if (! stream.openedOk())
        throw Failure { std::string ("cannot read ") + what + " '" + path + "'" };

    bytes.resize ((std::size_t) size);
    // An empty file skips the read and leaves an empty vector for the caller to judge. A short
    // read, as when the file shrinks meanwhile, counts as a failure.
    if (size > 0 && stream.read (bytes.data(), (int) size) != (int) size)
        throw Failure { std::string ("cannot read ") + what + " '" + path + "'" };
}

// Writes next to the target and renames over it, so a failed run never leaves a partial file.
void writeAtomically (const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    const auto target = fileFromArgument (path);
    juce::TemporaryFile temporary (target);

    {
        // The inner scope closes the stream before the rename, since Windows does not replace a
        // file with one that is still open.
        juce::FileOutputStream stream (temporary.getFile());
        if (! stream.openedOk() || ! stream.write (bytes.data(), bytes.size()))
            throw Failure { "cannot write '" + path + "'" };
        // Writes are buffered, so an error such as a full disk may show only here; the status is
        // therefore checked after the flush.
        stream.flush();
        if (stream.getStatus().failed())
            throw Failure { "cannot write '" + path + "'" };
    }

    if (! temporary.overwriteTargetFileWithTemporary())
        throw Failure { "cannot write '" + path + "'" };
}

void packPayload (const std::string& payloadPath,
                  const std::string& outPath,
                  const std::optional<std::string>& saltHex,
                  const std::optional<std::string>& nonceHex)
{
    // Salt and nonce are settled first, each from its option or at random, so a malformed hex
    // value fails before any plaintext is loaded.
    std::uint8_t salt[pse::modelContainerSaltSize];
    std::uint8_t nonce[pse::modelContainerNonceSize];
    if (saltHex)
        parseHex ("--salt-hex", *saltHex, salt);
    else
        fillRandom (salt);
    if (nonceHex)
        parseHex ("--nonce-hex", *nonceHex, nonce);
    else
        fillRandom (nonce);

    WipedBuffer payload;
    readWholeFile (payloadPath, pse::maxModelPayloadSize, "payload", payload.bytes);

    const auto& p = payload.bytes;
    // The size test comes first so that the comparisons stay inside the buffer. They cover seven
    // characters, so the eighth byte may have any value here.
    if (p.size() < 8 || (std::memcmp (p.data(), "NEWDRV8", 7) != 0 && std::memcmp (p.data(), "SIMPLV7", 7) != 0))
        throw Failure { "payload '" + payloadPath + "' does not start with \"NEWDRV8\" or \"SIMPLV7\"" };

    std::vector<std::uint8_t> container;
    if (! pse::sealModelContainer (p.data(), p.size(), salt, nonce, container))
        throw Failure { "cannot seal payload '" + payloadPath + "'" };

    writeAtomically (outPath, container);
    std::printf ("packed %llu payload bytes into %llu container bytes: %s\n",
                 (unsigned long long) p.size(),
                 (unsigned long long) container.size(),
                 outPath.c_str());
}

void openContainer (const std::string& inPath, const std::string& outPath)
{
    std::vector<std::uint8_t> container;
    // The limit is the payload limit plus the container's overhead, so the sealed form of a
    // payload of the largest size is not refused.
    readWholeFile (inPath, pse::maxModelPayloadSize + pse::modelContainerOverhead, "container", container);

    WipedBuffer payload;
    // On failure nothing is written to outPath, and whatever payload holds is wiped as the
    // exception unwinds.
    if (! pse::openModelContainer (container.data(), container.size(), payload.bytes))
        throw Failure { "container '" + inPath + "' is damaged, not a model container, or sealed under another secret" };

    writeAtomically (outPath, payload.bytes);
    std::printf ("opened %llu container bytes into %llu payload bytes: %s\n",
                 (unsigned long long) container.size(),
                 (unsigned long long) payload.bytes.size(),
                 outPath.c_str());
}

int run (const std::vector<std::string>& args)
{
    // Recognised only as the first argument; anywhere later it is reported as an unknown option.
    if (! args.empty() && args[0] == "--open")
    {
        if (args.size() != 3)
            throw Failure { "--open takes exactly IN and OUT", true };
        openContainer (args[1], args[2]);
        return 0;
    }

    std::optional<std::string> saltHex, nonceHex;
    std::vector<std::string> positional;

    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        if (arg == "--salt-hex" || arg == "--nonce-hex")
        {
            // An optional tells "not given" from "given as empty text": the latter counts as given
            // and then fails the length check in parseHex.
            auto& value = (arg == "--salt-hex") ? saltHex : nonceHex;
            if (value)
                throw Failure { arg + " given twice", true };
            if (i + 1 >= args.size())
                throw Failure { arg + " needs a value", true };
            // Takes the next argument whatever it looks like, so "--salt-hex --nonce-hex" stores
            // the second word as the salt, which parseHex rejects.
            value = args[++i];
        }
        else if (arg.size() > 1 && arg[0] == '-')
        {
            throw Failure { "unknown option '" + arg + "'", true };
        }
        else
        {
            // A lone "-" also lands here and is treated as an ordinary file name. Options may
            // stand before, between or after the two paths.
            positional.push_back (arg);
        }
    }

    if (positional.size() != 2)
        throw Failure { "expected PAYLOAD and OUT", true };

    packPayload (positional[0], positional[1], saltHex, nonceHex);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const std::vector<std::string> args (argv + 1, argv + argc);

    try
    {
        return run (args);
    }
    catch (const Failure& failure)
    {
        if (failure.showUsage)
            std::fprintf (stderr, "quillmar-pack: %s (%s)\n", failure.message.c_str(), usage);
        else
            std::fprintf (stderr, "quillmar-pack: %s\n", failure.message.c_str());
    }
    catch (const std::exception& e)
    {
        // Failure does not derive from std::exception, so this separate handler takes library
        // errors such as a failed allocation.
        std::fprintf (stderr, "quillmar-pack: %s\n", e.what());
    }

    // Reached only after a handler has run; success returns from inside the try.
    return 1;
}
