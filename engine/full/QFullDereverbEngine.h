#pragma once

#include "full/QFullFeatures.h"
#include "framing/QMFramedEngine.h"
#include "full/QFullFilterBank.h"
#include "full/QFullNetwork.h"

namespace pse
{
/** "Full": 128 peaking filters in series plus a broadband gain, set once per hop by the Full network. */
class QFullDereverbEngine final : public QMFramedEngine<QFullDereverbEngine, full::resultSize, true>
{
public:
    using Model = full::Model;
    static constexpr QMModelKind modelKind = QMModelKind::full;
    static constexpr int numFeatures = full::inputSize;
    static constexpr int bands = full::bands;
    static constexpr int framesAnalysedByPrepare = 0;

    QFullDereverbEngine();
    ~QFullDereverbEngine() override;

    int getNumMaskBands() const override { return bands; }
    float getMaskBandFrequency (int band) const override;
    std::uint32_t readMaskSnapshot (void* destination) const override;

    /** Test seam: installs rows without network weights, as a load would (see QLiteDereverbEngine). */
    bool loadRowsForTesting (std::vector<full::Row> rows);

    /** The model in use (shared, read-only), or an empty one without rows. */
    const full::Model& getModel() const noexcept { return model != nullptr ? *model : noModel; }

    /** Per-frame analysis of one DC-blocked frame into 128 band values in dB. */
    void analyseFrame (const float* frame, float* result) noexcept;
    const float* getLastFeatures() const noexcept { return featureBuffer.data(); }

    // Hooks of the framing (called by QMFramedEngine).
    static std::shared_ptr<const Model> decodePayload (const std::uint8_t* data, std::uint64_t size)
    {
        return full::decodePayload (data, size);
    }
    void setModel (std::shared_ptr<const Model> modelToUse)
    {
        model = std::move (modelToUse);
        network.prepareFor (*model);
    }
    void clearModel();
    void selectRow (int rate);
    int getSpectrumBins() const noexcept { return frameLength / 2 + 1; }
    void resetEngineState() noexcept;
    /** The thread that analyses frames: features and network start again from silence. */
    void resetAnalysisState() noexcept;
    void afterReset() noexcept {}

    /** Audio thread, at a hop boundary: designs the 128 bells and the broadband gain for the next hop. */
    void applyResult (const float* result) noexcept { filters.apply (result, amount.load (std::memory_order_relaxed), hopLength); }

    /** Audio thread, every sample; filterBlock: n samples in place within one hop. */
    float filterSample (float x) noexcept { return filters.filterSample (x); }
    void filterBlock (float* samples, int n) noexcept { filters.filterBlock (samples, n); }

private:
    std::shared_ptr<const full::Model> model;
    static inline const full::Model noModel {};
    const full::Row* row = nullptr;
    full::Network network;
    QFullFeatures features;
    std::array<float, full::inputSize> featureBuffer {};

    QFullFilterBank filters;
};

static_assert (QMFramedEngineHooks<QFullDereverbEngine>);
} // namespace pse
