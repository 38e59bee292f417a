/*
 * Turns the Full network's band values into moving coefficients for 128 bells in series and one
 * broadband gain. Loading fills the model's rows, and selectRow picks the one that analyseFrame
 * and applyResult then use unchecked. Once per hop analyseFrame makes a result; applyResult sets
 * targets and increments from it, and filterSample in the header steps through them sample by
 * sample.
 */
#include "QFullDereverbEngine.h"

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
    // The worker uses the model, features and network of this class, which are destroyed before
    // the base class's destructor runs.
    stopWorker();
}

bool QFullDereverbEngine::supportsSampleRate (double rate) const
{
    return std::any_of (model.rows.begin(), model.rows.end(), [rate] (const full::Row& r)
                        { return std::abs (rate - (double) r.rate) < 0.01; });
}

float QFullDereverbEngine::getMaskBandFrequency (int band) const
{
    // 0 to 8000 Hz in 83.33 Hz bands, then 8000 to 16000 Hz in 250 Hz bands.
    if (band < 96)
        return (float) band * 83.333336f + 41.666668f;
    return (float) (band - 96) * 250.0f + 8125.0f;
}

std::uint32_t QFullDereverbEngine::readMaskSnapshot (void* destination) const
{
    return snapshot.read (static_cast<float*> (destination));
}

bool QFullDereverbEngine::loadRowsForTesting (std::vector<full::Row> rows)
{
    stopWorker();
    modelLoaded = prepared = false;
    clearModel();
    model.rows = std::move (rows);
    return finishLoad();
}

bool QFullDereverbEngine::parsePayload (const std::uint8_t* data, std::uint64_t size)
{
    return full::parsePayload (data, size, model);
}

void QFullDereverbEngine::clearModel()
{
    // The pointer refers to an element of model.rows, so it must not outlive them.
    row = nullptr;
    model.rows.clear();
}

const full::Row* QFullDereverbEngine::findRow (int rate) const noexcept
{
    for (const auto& r : model.rows)
        if (r.rate == rate)
            return &r;
    return nullptr;
}

bool QFullDereverbEngine::hasRow (int rate) const noexcept
{
    return findRow (rate) != nullptr;
}

void QFullDereverbEngine::selectRow (int rate)
{
    // Needs a rate for which hasRow is true, because a null row would be dereferenced next.
    row = findRow (rate);
    setFraming (row->rate, row->frameLength, row->hop, row->dcCoefficient);

    // The ramp adds step times the distance once per sample: with a hop of 384, a step of 1/384
    // covers the whole way, 1/768 only half. The margin below 1 absorbs float rounding.
    for (size_t k = 0; k < (size_t) bands; ++k)
        reachesTarget[k] = (double) row->step[k] * (double) row->hop >= 0.9999;
}

void QFullDereverbEngine::resetEngineState() noexcept
{
    features.reset();
    network.reset();
    featureBuffer.fill (0.0f);

    for (size_t k = 0; k < (size_t) bands; ++k)
    {
        // A unity-gain bell.
        const auto g = row != nullptr ? row->warp[k] : 0.0f;
        // Without a row, g = 0 and q = 1 give a1 = 1 and a2 = a3 = 0; the zero m1 lets the input
        // through unchanged either way.
        const auto q = row != nullptr ? row->q[k] : 1.0f;
        const auto a1 = 1.0f / ((1.0f / q + g) * g + 1.0f);
        coefficients[k] = { 0.0f, a1, g * a1, g * g * a1 };
        targets[k] = coefficients[k];
        increments[k] = { 0.0f, 0.0f, 0.0f, 0.0f };
        states[k] = { 0.0f, 0.0f };
    }
    bandCounter = 0;

    broadband = broadbandTarget = 1.0f;
    broadbandIncrement = 0.0f;
    broadbandCounter = 0;

    snapshot.reset (1.0f);
}

void QFullDereverbEngine::analyseFrame (const float* frame, float* result) noexcept
{
    features.compute (frame, frameLength, row->levelDecay, fftPlan, featureBuffer.data());

    // Rows installed without weights give 0 dB in every band, so no suppression.
    if (model.weights != nullptr)
        network.forward (model, featureBuffer.data(), result, frameCounter);
    else
        std::fill (result, result + full::resultSize, 0.0f);

    ++frameCounter;
}

void QFullDereverbEngine::applyResult (const float* result) noexcept
{
    const auto a = amount.load (std::memory_order_relaxed);

    // Suppression per band in dB, split into its mean and its shape.
    std::array<float, bands> d, r, q;
    float sum = 0.0f;
    for (size_t k = 0; k < (size_t) bands; ++k)
    {
        d[k] = std::clamp (a * result[k], -30.0f, 0.0f);
        sum += d[k];
    }
    // The broadband gain carries the mean and the bells only the deviations: half the bands at -12
    // dB and half at 0 give a mean of -6 and deviations of -6 and +6.
    const auto mean = sum * (1.0f / 128.0f);
    for (size_t k = 0; k < (size_t) bands; ++k)
        r[k] = d[k] - mean;

    // The interaction matrix compensates the overlap of neighbouring bells.
    const float* t = row->interaction.data();
    for (size_t k = 0; k < (size_t) bands; ++k)
    {
        float acc = 0.0f;
        for (size_t j = 0; j < (size_t) bands; ++j)
            acc += t[k * bands + j] * r[j];
        q[k] = std::clamp (acc, -30.0f, 30.0f);
    }

    for (size_t k = 0; k < (size_t) bands; ++k)
    {
        const auto gain = std::pow (10.0f, q[k] * 0.05f);
        const auto amp = std::sqrt (gain);
        const auto g = row->warp[k];
        // Scaling Q by the root of the gain makes a boost and a cut of equal dB mirror images.
        const auto qa = amp * row->q[k];
        const auto den = (g + 1.0f / qa) * g + 1.0f;
        targets[k] = { (gain - 1.0f) / qa, 1.0f / den, g / den, g * g / den };

        const auto step = row->step[k];
        // Starting from the current coefficients, not the old targets, avoids a jump when a ramp
        // stopped short.
        for (size_t c = 0; c < 4; ++c)
            increments[k][c] = (targets[k][c] - coefficients[k][c]) * step;
    }
    bandCounter = hopLength;

    // A mean below -15 dB is cut off here, so bands all at -30 dB end up at -15.
    const auto e = std::clamp (mean, -15.0f, 0.0f);
    broadbandTarget = std::pow (10.0f, e * 0.05f);
    broadbandIncrement = (broadbandTarget - broadband) / (float) row->rampLength;
    broadbandCounter = row->rampLength;

    // Publishes the intended gains, from r rather than the overlap-compensated q.
    snapshot.write ([&] (int k) { return std::pow (10.0f, (r[(size_t) k] + e) * 0.05f); });
}

void QFullDereverbEngine::finishBandRamps() noexcept
{
    // Bands whose step covers the whole way land exactly on their targets; smaller steps leave the
    // rest of the way for later hops.
    for (size_t k = 0; k < (size_t) bands; ++k)
        if (reachesTarget[k])
            coefficients[k] = targets[k];
}
} // namespace pse
