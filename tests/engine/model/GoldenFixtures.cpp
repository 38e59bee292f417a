/*
 * Reads the golden test data from the fixture folder, can rewrite the unzipped payload for another
 * hop, and measures how far a float vector is from its golden counterpart. Both readers throw
 * std::runtime_error when a file cannot be read, so a test stops at once instead of comparing
 * empty data.
 */
#include "GoldenFixtures.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace qmtest
{
std::string Golden::path (const std::string& fileName)
{
    return std::string (QM_FIXTURE_DIR) + "/golden/" + fileName;
}

std::vector<std::uint8_t> Golden::payload (const std::string& net)
{
    juce::File file (path (net + "_payload.bin.gz"));
    juce::FileInputStream in (file);
    if (! in.openedOk())
        throw std::runtime_error ("missing fixture " + file.getFullPathName().toStdString());

    // The stream is lent, not owned, so in has to outlive gzip; gzipFormat makes the reader expect
    // a gzip header.
    juce::GZIPDecompressorInputStream gzip (&in, false, juce::GZIPDecompressorInputStream::gzipFormat);
    juce::MemoryBlock block;
    gzip.readIntoMemoryBlock (block);
    auto* bytes = static_cast<const std::uint8_t*> (block.getData());
    return { bytes, bytes + block.getSize() };
}

std::vector<std::uint8_t> Golden::liteAtHop (float hopMs)
{
    auto b = payload ("lite");
    const auto u32 = [&] (size_t at)
    { return (std::uint32_t) b[at] | (std::uint32_t) b[at + 1] << 8 | (std::uint32_t) b[at + 2] << 16 | (std::uint32_t) b[at + 3] << 24; };
    const auto put = [&] (size_t at, std::uint32_t v)
    {
        for (size_t i = 0; i < 4; ++i)
            b[at + i] = (std::uint8_t) (v >> (8 * i));
    };
    // Header of 60 bytes (the row count at 16), rows of 16 bytes (rate, N, H, K), then the scalars.
    const auto rows = u32 (16);
    // 44100 Hz at 4 ms gives 176.4, stored as 176.
    for (std::uint32_t r = 0; r < rows; ++r)
        put (60 + 16 * r + 8, (std::uint32_t) std::nearbyint ((double) hopMs * u32 (60 + 16 * r) * 0.001));
    std::uint32_t bits;
    std::memcpy (&bits, &hopMs, sizeof (bits));
    put (60 + 16 * rows + 4 * 12, bits);
    return b;
}

std::vector<float> Golden::floats (const std::string& fileName)
{
    juce::MemoryBlock block;
    if (! juce::File (path (fileName)).loadFileAsData (block))
        throw std::runtime_error ("missing fixture " + fileName);

    // Bytes beyond the last whole float are dropped.
    std::vector<float> values (block.getSize() / sizeof (float));
    std::memcpy (values.data(), block.getData(), values.size() * sizeof (float));
    return values;
}

double toleranceRatio (const float* actual, const float* expected, size_t n, double atol, double rtol)
{
    double worst = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double diff = std::abs ((double) actual[i] - (double) expected[i]);
        const double allowed = atol + rtol * std::abs ((double) expected[i]);
        // std::max would keep the old worst when compared with NaN, so a non-finite difference
        // becomes 1e30. With both tolerances at 1e-4, 1.0001 against 1.0 gives 0.0001 / 0.0002 =
        // 0.5.
        worst = std::max (worst, std::isfinite (diff) ? diff / allowed : 1e30);
    }
    return worst;
}
} // namespace qmtest
