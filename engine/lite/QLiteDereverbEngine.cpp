#include "lite/QLiteDereverbEngine.h"
#include "QMSimd.h"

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
    stopWorker();
}

float QLiteDereverbEngine::getMaskBandFrequency (int band) const
{
    // Bands are evenly spaced on the ERB-number scale from 60 Hz (band 0) to 16000 Hz (band 23).
    const auto b = (float) std::clamp (band, 0, lite::maskBands - 1);
    const auto l0 = std::log10 (1.2622f);   // E(60) / 21.4
    const auto l1 = std::log10 (70.920006f); // E(16000) / 21.4
    const auto exponent = l0 + (21.4f * l1 - 21.4f * l0) * b * 0.0020316944f;
    return (std::pow (10.0f, exponent) - 1.0f) * 228.83295f;
}

std::uint32_t QLiteDereverbEngine::readMaskSnapshot (void* destination) const
{
    return filters.readSnapshot (static_cast<float*> (destination));
}

bool QLiteDereverbEngine::loadRowsForTesting (std::vector<lite::Row> rows, const lite::Scalars& scalars)
{
    auto m = std::make_shared<lite::Model>();
    m->rows = std::move (rows);
    m->scalars = scalars;
    return useModel (std::move (m));
}

void QLiteDereverbEngine::clearModel()
{
    row = nullptr;
    model = nullptr;
}

void QLiteDereverbEngine::selectRow (int rate)
{
    row = findRow (rate);
    setFraming (row->rate, row->frameLength, row->hop);
    filters.configure (row->biquads);
    counts = lite::deriveCounts (model->scalars, row->rate, row->hop);
    features.configure (counts.meanLengths);
    network.configure (counts);
}

void QLiteDereverbEngine::resetAnalysisState() noexcept
{
    features.reset();
    network.reset();
    featureBuffer.fill (0.0f);
}

void QLiteDereverbEngine::resetEngineState() noexcept
{
    resetAnalysisState();
    filters.reset();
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
    features.compute (frame, *row, spectrum, frameCounter, featureBuffer.data());

    if (model->weights != nullptr)
        network.forward (*model, featureBuffer.data(), result, frameCounter);
    else
        std::fill (result, result + lite::resultSize, 0.0f);

    ++frameCounter;
}
} // namespace pse
