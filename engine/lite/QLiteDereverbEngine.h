#pragma once

#include "lite/QLiteFeatures.h"
#include "framing/QMFramedEngine.h"
#include "lite/QLiteFilterBank.h"
#include "lite/QLiteNetwork.h"

namespace pse
{
/** "Lite": 24 parallel band-pass biquads whose gains the Lite network sets once per hop. */
class QLiteDereverbEngine final : public QMFramedEngine<QLiteDereverbEngine, lite::resultSize, false>
{
public:
    using Model = lite::Model;
    static constexpr QMModelKind modelKind = QMModelKind::lite;
    static constexpr int numFeatures = lite::inputSize;
    /** prepare analyses and applies one frame of silence before audio starts (afterReset). */
    static constexpr int framesAnalysedByPrepare = 1;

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
    void applyResult (const float* result) noexcept { filters.apply (result, amount.load (std::memory_order_relaxed), hopLength); }

    /** Audio thread, every sample; filterBlock: n samples in place within one hop. */
    float filterSample (float x) noexcept { return filters.filterSample (x); }
    void filterBlock (float* samples, int n) noexcept { filters.filterBlock (samples, n); }

private:

    std::shared_ptr<const lite::Model> model;
    static inline const lite::Model noModel {};
    const lite::Row* row = nullptr;
    lite::DerivedCounts counts;
    lite::Network network;
    QLiteFeatures features;
    std::array<float, lite::inputSize> featureBuffer {};

    QLiteFilterBank filters;
};

static_assert (QMFramedEngineHooks<QLiteDereverbEngine>);
} // namespace pse
