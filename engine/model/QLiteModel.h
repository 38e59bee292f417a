#pragma once

#include "QMDecodedModel.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pse::lite
{
inline constexpr int featureBands = 64;
inline constexpr int inputSize = 384;
inline constexpr int width = 128;
inline constexpr int numBlocks = 6;
inline constexpr int maskBands = 24;
inline constexpr int resultSize = 25;
inline constexpr int numMeans = 3;

/** One rate row of a Lite payload with its three tables. */
struct Row
{
    int rate = 0; // Hz
    int frameLength = 0; // N, samples
    int hop = 0; // H, samples
    int bins = 0; // K, power-spectrum bins fed to the filterbank

    std::vector<float> filterbank; // [64][K], filter-major
    std::vector<float> window; // [N]
    std::array<float, maskBands * 5> biquads {}; // per band b0, b1, b2, a1, a2 (a0 = 1)
};

/** Header scalars s0 … s17 of a Lite payload, at the engine's values before any load. */
struct Scalars
{
    std::array<float, 18> s { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2.2222223f, 1e-5f, 8.0f, 32.0f, 500.0f, 16000.0f, 60.0f, 16000.0f };

    float blockSpanMs (int block) const noexcept { return s[(std::size_t) block]; } // block 0 … 5
    float meanDurationMs (int j) const noexcept { return s[(std::size_t) (6 + j)]; } // j 0 … 2
    float layerNormEpsilon() const noexcept { return s[11]; }
    float hopMs() const noexcept { return s[12]; }
    float windowMs() const noexcept { return s[13]; }
    float warmUpMs() const noexcept { return s[14]; }
    float topFrequency() const noexcept { return s[15]; }
};

/** Upper bounds of the derived frame counts. A payload may legally ask for spans of any length, but
    a block history holds 2·d rows of 128 floats and a running mean A rows of 64 floats, so an absurd
    span would exhaust memory when a row is selected. 4096 frames is over 16 s at a 4 ms hop, far
    beyond any span a model uses; longer spans are treated as 4096 frames. */
inline constexpr int maxDilationFrames = 4096;
inline constexpr int maxMeanFrames = 4096;

/** Durations in ms turned into frame counts at a row's rate (Hz) and hop (samples), rounded half to even. */
int framesFromMilliseconds (double ms, int rate, int hop, int minimum) noexcept;

/** Frame counts derived when a row is selected. */
struct DerivedCounts
{
    std::array<int, numBlocks> dilations {};
    std::array<int, numMeans> meanLengths {};
    int warmUpFrames = 0;
};

DerivedCounts deriveCounts (const Scalars& scalars, int rate, int hop) noexcept;

/** The network tensors of a Lite payload, read-only once loaded (QLiteLayers.h). */
struct Weights;
struct WeightsDeleter
{
    void operator() (Weights*) const noexcept;
};

/** Everything a Lite payload holds. */
struct Model final : QMDecodedModel
{
    QMModelKind getKind() const noexcept override { return QMModelKind::lite; }

    std::vector<Row> rows;
    Scalars scalars;
    std::unique_ptr<Weights, WeightsDeleter> weights;
};

/** Parses and checks a "NEWDRV8" payload into model, rule by rule; false at the first rule that fails.
    Reads only within [data, data + size). On success model holds the rows, the scalars and new
    weights; on failure the rows and scalars may be partly overwritten and model holds no weights.
    Any thread; throws only std::bad_alloc. */
bool parsePayload (const std::uint8_t* data, std::uint64_t size, Model& model);

/** As parsePayload, into a new model to be shared; null if the payload is rejected. */
std::shared_ptr<const Model> decodePayload (const std::uint8_t* data, std::uint64_t size);
} // namespace pse::lite
