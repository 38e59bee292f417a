/*
 * Selecting a rate picks a row that configures both framing and filters. Each frame then passes
 * through features and network into a result of band values in dB, which the filter bank applies
 * at a hop boundary. analyseFrame needs a model and a selected row.
 */
#include "full/QFullDereverbEngine.h"

#include "QMSimd.h"

#include <algorithm>
#include <cmath>

namespace pse
{
QFullDereverbEngine::QFullDereverbEngine()
{
    setFraming (48000, 1024, 384);
}

QFullDereverbEngine::~QFullDereverbEngine()
{
    // The worker must end before this class's members, which analyseFrame uses, are destroyed.
    stopWorker();
}

float QFullDereverbEngine::getMaskBandFrequency (int band) const
{
    // 0 to 8000 Hz in 83.33 Hz bands, then 8000 to 16000 Hz in 250 Hz bands.
    if (band < 96)
        return (float) band * 83.333336f + 41.666668f;
    // Band centres: band 95 gives 7958.33 Hz, band 96 gives 8125 Hz.
    return (float) (band - 96) * 250.0f + 8125.0f;
}

std::uint32_t QFullDereverbEngine::readMaskSnapshot (void* destination) const
{
    return filters.readSnapshot (static_cast<float*> (destination));
}

bool QFullDereverbEngine::loadRowsForTesting (std::vector<full::Row> rows)
{
    auto m = std::make_shared<full::Model>();
    m->rows = std::move (rows);
    return useModel (std::move (m));
}

void QFullDereverbEngine::clearModel()
{
    // The filters keep their row by pointer, so they let go before the model does.
    row = nullptr;
    filters.configure (nullptr);
    model = nullptr;
}

void QFullDereverbEngine::selectRow (int rate)
{
    row = findRow (rate);
    setFraming (row->rate, row->frameLength, row->hop, row->dcCoefficient);
    filters.configure (row);
}

void QFullDereverbEngine::resetAnalysisState() noexcept
{
    features.reset();
    network.reset();
    featureBuffer.fill (0.0f);
}

void QFullDereverbEngine::resetEngineState() noexcept
{
    resetAnalysisState();
    filters.reset();
}

void QFullDereverbEngine::analyseFrame (const float* frame, float* result) noexcept
{
    features.compute (frame, frameLength, row->levelDecay, spectrum, featureBuffer.data());

    // Without weights each band gets 0 dB, which the filters turn into unity gain.
    if (model->weights != nullptr)
        network.forward (*model, featureBuffer.data(), result, frameCounter);
    else
        std::fill (result, result + full::resultSize, 0.0f);

    ++frameCounter;
}
} // namespace pse
