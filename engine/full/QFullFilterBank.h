#pragma once

#include "QMSeqlock.h"
#include "model/QFullModel.h"

#include <array>
#include <cstdint>

namespace pse
{
/** The Full band filters: 128 peaking (bell) filters in series, each a trapezoidal state-variable filter
    whose coefficients ramp towards the targets of the last result, then a broadband gain. Keeps the
    mask snapshot. Audio thread (configure and reset while no worker runs). */
class QFullFilterBank
{
public:
    static constexpr int bands = full::bands;

    /** Row selection: the row's band warps, Q, ramp steps, interaction matrix and broadband ramp
        length, kept by pointer until the next call; null when the model goes (no row until the next
        selection). */
    void configure (const full::Row* rowToUse) noexcept;

    /** Unity-gain bells (the row's, or neutral ones before any row), B = 1, no ramps, snapshot at 1.0
        with sequence 0. */
    void reset() noexcept;

    /** At a hop boundary: the 128 band values in dB scaled by amount (0 … 1.2) design the bells and the
        broadband gain reached over the next hop samples (bands) and the row's ramp length (B). */
    void apply (const float* result, float amount, int hop) noexcept;

    /** Every sample: the bell chain (trapezoidal state-variable peaking filters) and B. */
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

    /** n samples in place within one hop, the same samples as n filterSample calls. With
        AVX2 the bells run as a wavefront: section k works on sample m while section k + 1 works on
        sample m − 1, each with exactly the arithmetic of bell(). */
    void filterBlock (float* samples, int n) noexcept;

    /** Any thread: copies the 128 snapshot gains consistently; returns the sequence number read. */
    std::uint32_t readSnapshot (float* destination) const noexcept { return snapshot.read (destination); }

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

    const full::Row* row = nullptr;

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
