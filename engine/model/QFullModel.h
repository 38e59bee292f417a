#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace pse::full
{
inline constexpr int inputBins = 512;
inline constexpr int inputSize = 1024;
inline constexpr int bands = 128;
inline constexpr int resultSize = 128;
inline constexpr int warmUpFrames = 125;

/** One rate row of a Full payload with its per-row tables. */
struct Row
{
    int rate = 0;        // Hz
    int frameLength = 0; // N, samples
    int hop = 0;         // H, samples
    int rampLength = 1;  // broadband ramp L, samples

    float dcCoefficient = 1.0f; // R of the DC blocker before the analysis ring
    float levelDecay = 0.0f;    // per-frame decay of the feature level tracker
    std::vector<float> warp;    // [128] g_k = tan(pi fc / rate)
    std::vector<float> q;       // [128]
    std::vector<float> step;    // [128] per-hop ramp step s_k
    std::vector<float> interaction; // [128][128], row k gives output band k
};
} // namespace pse::full
