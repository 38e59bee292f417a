#pragma once

#include "QFullFeatures.h"
#include "QMFramedEngine.h"
#include "QMSeqlock.h"
#include "model/QFullNetwork.h"

namespace pse
{
/** "Full": 128 peaking filters in series plus a broadband gain, set once per hop by the Full network. */
class QFullDereverbEngine final : public QMFramedEngine<QFullDereverbEngine, full::resultSize>
{
public:
    static constexpr int numFeatures = full::inputSize;
    static constexpr bool blocksDc = true;
    static constexpr int bands = full::bands;

    QFullDereverbEngine();
    ~QFullDereverbEngine() override;

    bool supportsSampleRate (double rate) const override;
    int getNumMaskBands() const override { return bands; }
    float getMaskBandFrequency (int band) const override;
    std::uint32_t readMaskSnapshot (void* destination) const override;

    /** Test seam: installs rows without network weights, as a load would (see QLiteDereverbEngine). */
    bool loadRowsForTesting (std::vector<full::Row> rows);

    const full::Model& getModel() const noexcept { return model; }

    /** Per-frame analysis of one DC-blocked frame into 128 band values in dB. */
    void analyseFrame (const float* frame, float* result) noexcept;
    const float* getLastFeatures() const noexcept { return featureBuffer.data(); }

    // Hooks of the framing (called by QMFramedEngine).
    bool parsePayload (const std::uint8_t* data, std::uint64_t size);
    void clearModel();
    bool hasRow (int rate) const noexcept;
    void selectRow (int rate);
    void resetEngineState() noexcept;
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
                    coefficients[k][c] += increments[k][c];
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

private:
    // coefficients[k] = { m1, a1, a2, a3 }
    inline float bell (size_t k, float u) noexcept
    {
        const auto& c = coefficients[k];
        auto& s = states[k];
        const auto hp = u - s[1];
        const auto bp = c[1] * s[0] + c[2] * hp;
        const auto lp = s[1] + c[2] * s[0] + c[3] * hp;
        s[0] = 2.0f * bp - s[0];
        s[1] = 2.0f * lp - s[1];
        return u + c[0] * bp;
    }

    void finishBandRamps() noexcept;
    const full::Row* findRow (int rate) const noexcept;

    full::Model model;
    const full::Row* row = nullptr;
    full::Network network;
    QFullFeatures features;
    std::array<float, full::inputSize> featureBuffer {};

    std::array<std::array<float, 4>, bands> coefficients {}, increments {}, targets {};
    std::array<bool, bands> reachesTarget {}; // the band's step covers its whole way within one hop
    std::array<std::array<float, 2>, bands> states {}; // ic1, ic2
    int bandCounter = 0;

    float broadband = 1.0f, broadbandIncrement = 0.0f, broadbandTarget = 1.0f;
    int broadbandCounter = 0;

    QMSeqlock<bands> snapshot;
};
} // namespace pse
