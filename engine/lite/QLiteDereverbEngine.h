#pragma once

#include "lite/QLiteFeatures.h"
#include "framing/QMFramedEngine.h"
#include "QMSeqlock.h"
#include "lite/QLiteNetwork.h"

namespace pse
{
/** "Lite": 24 parallel band-pass biquads whose gains the Lite network sets once per hop. */
class QLiteDereverbEngine final : public QMFramedEngine<QLiteDereverbEngine, lite::resultSize>
{
public:
    using Model = lite::Model;
    static constexpr QMModelKind modelKind = QMModelKind::lite;
    static constexpr int numFeatures = lite::inputSize;
    static constexpr bool blocksDc = false;

    QLiteDereverbEngine();
    ~QLiteDereverbEngine() override;

    int getNumMaskBands() const override { return lite::maskBands; }
    float getMaskBandFrequency (int band) const override;
    std::uint32_t readMaskSnapshot (void* destination) const override;

    /** Test seam: installs rows and scalars without network weights, as a load would, so that an engine
        driven by a QMFrameAnalyser can be prepared at those rows' rates. */
    bool loadRowsForTesting (std::vector<lite::Row> rows, const lite::Scalars& scalars);

    /** The model in use (shared, read-only), or an empty one without rows. */
    const lite::Model& getModel() const noexcept { return model != nullptr ? *model : noModel; }
    const lite::DerivedCounts& getDerivedCounts() const noexcept { return counts; }

    /** Per-frame analysis of one frame into 25 results; also fills the 384 features (for tools). */
    void analyseFrame (const float* frame, float* result) noexcept;
    const float* getLastFeatures() const noexcept { return featureBuffer.data(); }

    // Hooks of the framing (called by QMFramedEngine).
    static std::shared_ptr<const Model> decodePayload (const std::uint8_t* data, std::uint64_t size)
    {
        return lite::decodePayload (data, size);
    }
    void setModel (std::shared_ptr<const Model> modelToUse) noexcept { model = std::move (modelToUse); }
    void clearModel();
    void selectRow (int rate);
    int getSpectrumBins() const noexcept { return row->bins; }
    void resetEngineState() noexcept;
    /** The thread that analyses frames: features and network start again from silence. */
    void resetAnalysisState() noexcept;
    void afterReset() noexcept;

    /** Audio thread, at a hop boundary: turns a result into gain targets reached over the next hop. */
    void applyResult (const float* result) noexcept;

    /** Audio thread, every sample: the input minus the weighted broadband and band signals. */
    inline float filterSample (float x) noexcept
    {
        if (rampCounter > 0)
        {
            for (size_t i = 0; i < gains.size(); ++i)
                gains[i] += increments[i];

            // The ramp ends exactly on its targets.
            if (--rampCounter == 0)
                gains = targets;
        }

        float acc = gains[0] * x;
        for (size_t k = 0; k < (size_t) lite::maskBands; ++k)
        {
            const float* c = coefficients.data() + 5 * k;
            const float y = c[0] * x + s1[k];
            s1[k] = c[1] * x - c[3] * y + s2[k];
            s2[k] = c[2] * x - c[4] * y;
            acc += gains[k + 1] * y;
        }
        return x - acc;
    }

    /** Audio thread: n samples in place within one hop. With AVX2 the 24 bands run across vector lanes;
        every band computes exactly as in filterSample, only the band outputs are summed in another
        order (a few units in the last place). */
    void filterBlock (float* samples, int n) noexcept;

private:

    std::shared_ptr<const lite::Model> model;
    static inline const lite::Model noModel {};
    const lite::Row* row = nullptr;
    lite::DerivedCounts counts;
    lite::Network network;
    QLiteFeatures features;
    std::array<float, lite::inputSize> featureBuffer {};

    // Gains: [0] broadband, [1 … 24] bands, ramped linearly over one hop.
    std::array<float, lite::resultSize> gains {}, increments {}, targets {};
    int rampCounter = 0;
    std::array<float, lite::maskBands * 5> coefficients {};
    std::array<float, lite::maskBands> s1 {}, s2 {};
    alignas (32) std::array<std::array<float, lite::maskBands>, 5> bandCoefficients {}; // [c][band]

    QMSeqlock<lite::maskBands> snapshot;
};
} // namespace pse
