#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmtest
{
/** The golden fixtures written by training/make_golden.py (see tests/fixtures/golden/README.md). */
struct Golden
{
    static constexpr int rates[] = { 32000, 44100, 48000, 88200, 96000 };

    /** The plain payload of "lite" or "full", decompressed. */
    static std::vector<std::uint8_t> payload (const std::string& net);

    /** The Lite payload at another hop (ms): its scalar s12 and every row's hop from it, as the loader
        requires; the window, the tables and the network stay. */
    static std::vector<std::uint8_t> liteAtHop (float hopMs);

    /** A raw float32 file of the golden folder, e.g. "lite_48000_features.f32". */
    static std::vector<float> floats (const std::string& fileName);

    static std::string path (const std::string& fileName);
};

/** Largest |actual − expected| / (atol + rtol |expected|) over two vectors; ≤ 1 passes. */
double toleranceRatio (const float* actual, const float* expected, size_t n, double atol = 1e-4, double rtol = 1e-4);
} // namespace qmtest
