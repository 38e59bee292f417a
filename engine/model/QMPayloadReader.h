#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pse
{
/** Little-endian reads from a model payload, within [data, data + size) only: every read checks the
    bytes left first and fails, reading nothing, instead of passing the end. Both payload formats are
    read with it. */
class QMPayloadReader
{
public:
    QMPayloadReader (const std::uint8_t* d, std::uint64_t n) noexcept : data (d), size (n) {}

    std::uint64_t remaining() const noexcept { return size - position; }

    bool skip (std::uint64_t numBytes) noexcept
    {
        if (numBytes > remaining())
            return false;
        position += numBytes;
        return true;
    }

    /** Compares the next n bytes with expected and moves past them; false if they differ or are missing. */
    bool bytesEqual (const std::uint8_t* expected, std::uint64_t n) noexcept
    {
        if (n > remaining())
            return false;
        const auto same = std::memcmp (data + position, expected, (size_t) n) == 0;
        position += n;
        return same;
    }

    bool readU32 (std::uint32_t& value) noexcept
    {
        if (remaining() < 4)
            return false;
        value = load32 (data + position);
        position += 4;
        return true;
    }

    bool readI32 (int& value) noexcept
    {
        std::uint32_t bits = 0;
        if (! readU32 (bits))
            return false;
        std::int32_t v;
        std::memcpy (&v, &bits, sizeof (v));
        value = v;
        return true;
    }

    bool readF32 (float& value) noexcept { return readFloats (&value, 1); }

    /** Reads count floats, or nothing if fewer remain. */
    bool readFloats (float* destination, std::uint64_t count) noexcept
    {
        if (count > remaining() / 4)
            return false;
        for (std::uint64_t i = 0; i < count; ++i)
        {
            const auto bits = load32 (data + position + 4 * i);
            std::memcpy (destination + i, &bits, sizeof (float));
        }
        position += 4 * count;
        return true;
    }

    template <std::size_t Size>
    bool read (std::array<float, Size>& tensor) noexcept
    {
        return readFloats (tensor.data(), Size);
    }

    /** Fills a table already sized to its float count. */
    bool read (std::vector<float>& table) noexcept { return readFloats (table.data(), table.size()); }

    /** Sizes a table to count floats and fills it; false, without allocating, if fewer remain. */
    bool readTable (std::vector<float>& table, std::uint64_t count)
    {
        if (count > remaining() / 4)
            return false;
        table.resize ((size_t) count);
        return readFloats (table.data(), count);
    }

private:
    static std::uint32_t load32 (const std::uint8_t* p) noexcept
    {
        return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24);
    }

    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t position = 0;
};
} // namespace pse
