#pragma once

#include "QMDecodedModel.h"

#include <array>
#include <cstdint>
#include <memory>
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

/** The network tensors of a Full payload, read-only once loaded. */
struct Weights;
struct WeightsDeleter
{
    void operator() (Weights*) const noexcept;
};

/** Everything a Full payload holds. */
struct Model final : QMDecodedModel
{
    QMModelKind getKind() const noexcept override { return QMModelKind::full; }

    std::vector<Row> rows;
    std::unique_ptr<Weights, WeightsDeleter> weights;
};

/** Parses and checks a "SIMPLV7" payload into model, rule by rule; false at the first rule that fails.
    Reads only within [data, data + size). Any thread; throws only std::bad_alloc. */
bool parsePayload (const std::uint8_t* data, std::uint64_t size, Model& model);

/** As parsePayload, into a new model to be shared; null if the payload is rejected. */
std::shared_ptr<const Model> decodePayload (const std::uint8_t* data, std::uint64_t size);
} // namespace pse::full
