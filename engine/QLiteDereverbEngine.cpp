/*
 * Turns each audio frame into mask targets for the filters, using the model row of the current
 * sample rate. A load fills the model, and selectRow then sizes framing, features and network from
 * one row. Per frame, analyseFrame produces a result and applyResult converts it into gain ramps
 * and a snapshot for display.
 */
#include "QLiteDereverbEngine.h"

#include <algorithm>
#include <cmath>

namespace pse
{
QLiteDereverbEngine::QLiteDereverbEngine()
{
    // Before any load the engine holds a 32 ms window and an 8 ms hop at 48 kHz.
    setFraming (48000, 1536, 384);
}

QLiteDereverbEngine::~QLiteDereverbEngine()
{
    // The worker analyses frames with this object's model and network, so it must end before they
    // are destroyed.
    stopWorker();
}

bool QLiteDereverbEngine::supportsSampleRate (double rate) const
{
    return std::any_of (model.rows.begin(), model.rows.end(), [rate] (const lite::Row& r)
                        { return std::abs (rate - (double) r.rate) < 0.01; });
}

float QLiteDereverbEngine::getMaskBandFrequency (int band) const
{
    // Bands are evenly spaced on the ERB-number scale from 60 Hz (band 0) to 16000 Hz (band 23).
    const auto b = (float) std::clamp (band, 0, lite::maskBands - 1);
    const auto l0 = std::log10 (1.2622f);   // E(60) / 21.4
    const auto l1 = std::log10 (70.920006f); // E(16000) / 21.4
    // The last factor is 1 / (21.4 · 23), so band 23 reaches exponent l1: (70.92 − 1) · 228.83 ≈
    // 16000 Hz.
    const auto exponent = l0 + (21.4f * l1 - 21.4f * l0) * b * 0.0020316944f;
    return (std::pow (10.0f, exponent) - 1.0f) * 228.83295f;
}

std::uint32_t QLiteDereverbEngine::readMaskSnapshot (void* destination) const
{
    return snapshot.read (static_cast<float*> (destination));
}

bool QLiteDereverbEngine::loadRowsForTesting (std::vector<lite::Row> rows, const lite::Scalars& scalars)
{
    stopWorker();
    modelLoaded = prepared = false;
    clearModel();
    model.rows = std::move (rows);
    model.scalars = scalars;
    return finishLoad();
}

bool QLiteDereverbEngine::parsePayload (const std::uint8_t* data, std::uint64_t size)
{
    return lite::parsePayload (data, size, model);
}

void QLiteDereverbEngine::clearModel()
{
    // row points into model.rows, so it is cleared before the rows it refers to are destroyed.
    row = nullptr;
    model.rows.clear();
}

const lite::Row* QLiteDereverbEngine::findRow (int rate) const noexcept
{
    for (const auto& r : model.rows)
        if (r.rate == rate)
            return &r;
    return nullptr;
}

bool QLiteDereverbEngine::hasRow (int rate) const noexcept
{
    return findRow (rate) != nullptr;
}

// Requires a rate for which hasRow is true, because the row found is dereferenced at once.
void QLiteDereverbEngine::selectRow (int rate)
{
    row = findRow (rate);
    setFraming (row->rate, row->frameLength, row->hop);
    std::copy (row->biquads.begin(), row->biquads.end(), coefficients.begin());
    counts = lite::deriveCounts (model.scalars, row->rate, row->hop);
    features.configure (counts.meanLengths);
    network.configure (counts);
}

void QLiteDereverbEngine::resetEngineState() noexcept
{
    features.reset();
    network.reset();
    featureBuffer.fill (0.0f);
    gains.fill (0.0f);
    increments.fill (0.0f);
    targets.fill (0.0f);
    rampCounter = 0;
    s1.fill (0.0f);
    s2.fill (0.0f);
    // Zero gains leave the signal unattenuated, which the snapshot expresses as 1.
    snapshot.reset (1.0f);
}

void QLiteDereverbEngine::afterReset() noexcept
{
    // One frame of silence before audio starts: the feature history and the network state take their
    // response to silence, and the frame counter stands at 1 for the first real frame.
    std::array<float, maxFrameLength> silence {};
    std::array<float, lite::resultSize> result {};
    analyse (silence.data(), result.data());
    applyResult (result.data());
}

void QLiteDereverbEngine::analyseFrame (const float* frame, float* result) noexcept
{
    features.compute (frame, *row, fftPlan, frameCounter, featureBuffer.data(), realFftPlan);

    // Without weights the result is all zeros, which applyResult turns into zero targets and a
    // mask of 1.
    if (model.weights != nullptr)
        network.forward (model, featureBuffer.data(), result, frameCounter);
    else
        std::fill (result, result + lite::resultSize, 0.0f);

    ++frameCounter;
}

void QLiteDereverbEngine::applyResult (const float* result) noexcept
{
    const auto a = amount.load (std::memory_order_relaxed);
    const auto maxBroadband = 1.0f - std::pow (10.0f, -0.75f);
    // The upper limit is about 0.822, so the broadband part alone leaves a gain of at least 0.178
    // (−15 dB).
    const auto bb = std::clamp (a * result[0], -0.05f, maxBroadband);

    targets[0] = bb;
    // Limits are shifted by bb so that bb plus the band target stays within −0.5 … 0.95. With bb =
    // 0.822 a band value of 0.4 is cut to 0.128, leaving a mask of 0.05.
    for (size_t k = 0; k < (size_t) lite::maskBands; ++k)
        targets[k + 1] = std::clamp (a * result[k + 1], -0.5f - bb, 0.95f - bb);

    const auto hop = (float) hopLength;
    // Ramps start from the current gains, not the old targets, so an unfinished ramp continues
    // without a jump. Going from 0.2 to 0.5 over 384 samples adds about 0.00078 per sample.
    for (size_t i = 0; i < gains.size(); ++i)
        increments[i] = (targets[i] - gains[i]) / hop;
    rampCounter = hopLength;

    snapshot.write ([&] (int k) { return std::max (0.0001f, std::abs (1.0f - bb - targets[(size_t) k + 1])); });
}
} // namespace pse
