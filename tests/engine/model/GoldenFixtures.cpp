/*
 * Reads golden files from below QM_FIXTURE_DIR into plain vectors and scores computed floats
 * against them. Both loaders throw if their file cannot be opened, so a missing fixture does not
 * pass as empty data.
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

    // The false leaves ownership of the source with this function, because the file stream lives
    // on the stack.
    juce::GZIPDecompressorInputStream gzip (&in, false, juce::GZIPDecompressorInputStream::gzipFormat);
    juce::MemoryBlock block;
    gzip.readIntoMemoryBlock (block);
    auto* bytes = static_cast<const std::uint8_t*> (block.getData());
    return { bytes, bytes + block.getSize() };
}

std::vector<float> Golden::floats (const std::string& fileName)
{
    juce::MemoryBlock block;
    if (! juce::File (path (fileName)).loadFileAsData (block))
        throw std::runtime_error ("missing fixture " + fileName);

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
        // A NaN or infinite difference counts as 1e30. Without this, std::max would keep the old
        // worst value when handed a NaN, and a broken output would pass.
        worst = std::max (worst, std::isfinite (diff) ? diff / allowed : 1e30);
    }
    return worst;
}
} // namespace qmtest
