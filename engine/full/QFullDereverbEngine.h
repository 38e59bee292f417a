#pragma once

#include "full/QFullFeatures.h"
#include "framing/QMFramedEngine.h"
#include "QMSeqlock.h"
#include "full/QFullNetwork.h"

namespace pse
{
/** "Full": 128 peaking filters in series plus a broadband gain, set once per hop by the Full network. */
class QFullDereverbEngine final : public QMFramedEngine<QFullDereverbEngine, full::resultSize>
{
public:
    using Model = full::Model;
    static constexpr QMModelKind modelKind = QMModelKind::full;
    static constexpr int numFeatures = full::inputSize;
    static constexpr bool blocksDc = true;
    static constexpr int bands = full::bands;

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
    void setModel (std::shared_ptr<const Model> modelToUse) noexcept { model = std::move (modelToUse); }
    void clearModel();
    void selectRow (int rate);
    int getSpectrumBins() const noexcept { return frameLength / 2 + 1; }
    void resetEngineState() noexcept;
    /** The thread that analyses frames: features and network start again from silence. */
    void resetAnalysisState() noexcept;
    void afterReset() noexcept {}

    /** Audio thread, at a hop boundary: designs the 128 bells and the broadband gain for the next hop. */
    void applyResult (const float* result) noexcept;

    /** Audio thread, every sample: the bell chain (trapezoidal state-variable peaking filters) and B. */
    inline float filterSample (float x) noexcept
    {
        if (broadbandCounter > 0)
        {
            broadband += broadbandIncrement;
            if (--broadbandCounter == 0)
                broadband = broadbandTarget;
        }

        float u = x;

        if (bandCounter > 0)
        {
            for (size_t k = 0; k < (size_t) bands; ++k)
            {
                for (size_t c = 0; c < 4; ++c)
                    coefficients[c][k] += increments[c][k];
                u = bell (k, u);
            }

            if (--bandCounter == 0)
                finishBandRamps();
        }
        else
        {
            for (size_t k = 0; k < (size_t) bands; ++k)
                u = bell (k, u);
        }

        return u * broadband;
    }

    /** Audio thread: n samples in place within one hop, the same samples as n filterSample calls. With
        AVX2 the bells run as a wavefront: section k works on sample m while section k + 1 works on
        sample m − 1, each with exactly the arithmetic of bell(). */
    void filterBlock (float* samples, int n) noexcept;

private:
    // coefficients[·][k] = m1, a1, a2, a3 of bell k
    inline float bell (size_t k, float u) noexcept
    {
        auto& s0 = states[0][k];
        auto& s1 = states[1][k];
        const auto hp = u - s1;
        const auto bp = coefficients[1][k] * s0 + coefficients[2][k] * hp;
        const auto lp = s1 + coefficients[2][k] * s0 + coefficients[3][k] * hp;
        s0 = 2.0f * bp - s0;
        s1 = 2.0f * lp - s1;
        return u + coefficients[0][k] * bp;
    }

    /** n samples through all bells, adding the increments before every sample when Ramp. */
    template <bool Ramp>
    void runBells (float* samples, int n) noexcept;

    void finishBandRamps() noexcept;

    std::shared_ptr<const full::Model> model;
    static inline const full::Model noModel {};
    const full::Row* row = nullptr;
    full::Network network;
    QFullFeatures features;
    std::array<float, full::inputSize> featureBuffer {};

    // Per bell k: coefficients[c][k], increments[c][k] for c = m1, a1, a2, a3; states[0][k], states[1][k]
    // = ic1, ic2. Bands run along the arrays so that vector lanes hold neighbouring bells.
    alignas (32) std::array<std::array<float, bands>, 4> coefficients {}, increments {};
    alignas (32) std::array<std::array<float, bands>, 2> states {};
    std::array<std::array<float, 4>, bands> targets {};
    std::array<bool, bands> reachesTarget {}; // the band's step covers its whole way within one hop
    int bandCounter = 0;

    float broadband = 1.0f, broadbandIncrement = 0.0f, broadbandTarget = 1.0f;
    int broadbandCounter = 0;

    QMSeqlock<bands> snapshot;
};
} // namespace pse
