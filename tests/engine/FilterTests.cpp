// Mask application and band filters: responses against their analytic transfer functions, amount 0,
// limits and the snapshot.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <complex>

using namespace pse;
using namespace qmtest;
using cd = std::complex<double>;

namespace
{
constexpr int rate = 48000;

/** Drives an engine inline with a fixed result and returns its impulse response once ramps have settled. */
template <class Engine>
std::vector<float> settledImpulseResponse (Engine& engine, ScriptedAnalyser& analyser, int length)
{
    // Three hops of zeros let the scripted result reach the filters and its ramp finish. The
    // result is the same for every frame, so from here on the coefficients stand still and the
    // response below is that of a time-invariant system.
    std::vector<float> silence ((size_t) (3 * engine.getHopLength()), 0.0f);
    engine.process (silence.data(), (int) silence.size()); // two boundaries: ramps run out on zeros

    // The impulse goes in at sample 0 right after the zeros, so the filters ring from an empty
    // state. The length has to outlast the decay of the lowest bands, since dtft treats what
    // follows as zero.
    std::vector<float> response ((size_t) length, 0.0f);
    response[0] = 1.0f;
    engine.process (response.data(), length);
    (void) analyser;
    return response;
}

// Evaluates the transform of h directly at one frequency, so probes need not fall on the bins of
// an FFT. The complex sum keeps the phase, which the callers compare as well.
cd dtft (const std::vector<float>& h, double frequency)
{
    const double w = 2.0 * M_PI * frequency / rate;
    cd sum = 0.0;
    for (size_t n = 0; n < h.size(); ++n)
        sum += (double) h[n] * std::polar (1.0, -w * (double) n);
    return sum;
}

// All probes lie below 24000 Hz, half the rate. There z would be −1 and the bilinear expression in
// the bell test would divide by zero.
const double probeFrequencies[] = { 50, 60, 100, 250, 440, 1000, 2500, 5000, 8000, 12000, 16000, 20000 };
} // namespace

// The Lite bank is parallel: the output is the input minus G0 times the input minus each band's
// filter output times its own gain. The expected response is therefore a sum, built from the same
// coefficients that the engine loaded.
TEST (LiteFilters, BankMatchesItsAnalyticResponse)
{
    QLiteDereverbEngine engine;
    ScriptedAnalyser analyser (lite::resultSize);
    engine.setFrameAnalyser (&analyser);
    ASSERT_TRUE (engine.loadRowsForTesting (makeLiteRows ({ rate }), makeLiteScalars()));
    ASSERT_TRUE (engine.prepare (rate, 256));

    // Entry 0 is the broadband part and entries 1 to 24 the bands. G0 + G(k+1) stays between −0.3
    // and 0.5, within the limits tested below, so the engine uses these values as they are.
    analyser.result[0] = 0.1f;
    for (int k = 0; k < 24; ++k)
        analyser.result[(size_t) k + 1] = 0.4f * std::sin (0.7f * (float) k);

    const auto h = settledImpulseResponse (engine, analyser, 1 << 15);
    const auto& c = engine.getModel().rows[0].biquads;

    for (auto f : probeFrequencies)
    {
        const cd z = std::polar (1.0, 2.0 * M_PI * f / rate);
        cd expected = 1.0 - (double) analyser.result[0];
        for (int k = 0; k < 24; ++k)
        {
            // Five floats per band: b0, b1, b2, a1, a2, with a0 taken as 1. Division by z stands
            // for one sample of delay.
            const float* b = c.data() + 5 * k;
            const cd band = ((double) b[0] + (double) b[1] / z + (double) b[2] / (z * z))
                            / (1.0 + (double) b[3] / z + (double) b[4] / (z * z));
            expected -= (double) analyser.result[(size_t) k + 1] * band;
        }
        // The magnitude of the complex difference is checked, so a phase error or a stray delay
        // fails even where the levels agree.
        EXPECT_NEAR (std::abs (dtft (h, f) - expected), 0.0, 1e-4) << f << " Hz";
    }

    // The snapshot shows the effective band gains 1 − G0 − G(k+1).
    float gains[24];
    engine.readMaskSnapshot (gains);
    for (int k = 0; k < 24; ++k)
        EXPECT_FLOAT_EQ (gains[k], std::abs (1.0f - 0.1f - analyser.result[(size_t) k + 1]));
}

// Results go straight into applyResult without any audio, and the snapshot read right afterwards
// must already show the limited gains instead of a ramp on its way there.
TEST (LiteFilters, LimitsOfTheResult)
{
    QLiteDereverbEngine engine;
    ASSERT_TRUE (engine.loadRowsForTesting (makeLiteRows ({ rate }), makeLiteScalars()));
    ASSERT_TRUE (engine.prepare (rate, 256));

    struct Case
    {
        float amount, broadband, band, expectedGain;
    };
    // The most that the broadband part may take away: 1 − 10^(−0.75) ≈ 0.822, which leaves a gain
    // of −15 dB.
    const float maxBb = 1.0f - std::pow (10.0f, -0.75f);
    // The band limits apply to the sum of broadband and band, −0.5 to 0.95. In the first case 10
    // becomes 0.822 and the band is held so that the sum is −0.5, giving 1.5. In the fourth, 0.4
    // and 0.2 are halved to 0.2 and 0.1, giving 0.7.
    const Case cases[] = {
        { 1.0f, 10.0f, -10.0f, std::abs (1.0f - maxBb - (-0.5f - maxBb)) }, // both limited: gain 1.5
        { 1.0f, -1.0f, 0.0f, 1.05f },                                    // broadband floor −0.05
        { 1.0f, 0.0f, 2.0f, 0.05f },                                     // band ceiling 0.95
        { 0.5f, 0.4f, 0.2f, 1.0f - 0.2f - 0.1f },                        // amount scales before limits
        { 0.0f, 0.9f, 0.9f, 1.0f },
    };
    for (const auto& c : cases)
    {
        engine.amount = c.amount;
        std::array<float, lite::resultSize> result {};
        result.fill (c.band);
        result[0] = c.broadband;
        engine.applyResult (result.data());
        float gains[24];
        engine.readMaskSnapshot (gains);
        EXPECT_NEAR (gains[5], c.expectedGain, 1e-6f) << c.amount << " " << c.broadband << " " << c.band;
    }
}

// The Full filters run in series, so the expected response is a product of 128 bells and one
// broadband gain, unlike the sum of the Lite bank.
TEST (FullFilters, BellChainMatchesItsAnalyticResponse)
{
    QFullDereverbEngine engine;
    ScriptedAnalyser analyser (full::resultSize);
    engine.setFrameAnalyser (&analyser);
    ASSERT_TRUE (engine.loadRowsForTesting (makeFullRows ({ rate })));
    ASSERT_TRUE (engine.prepare (rate, 256));

    for (int k = 0; k < 128; ++k)
        analyser.result[(size_t) k] = -12.0f * (0.5f + 0.5f * std::sin (0.21f * (float) k)); // −12 … 0 dB

    const auto h = settledImpulseResponse (engine, analyser, 1 << 15);
    const auto& row = engine.getModel().rows[0];

    // The mean of the dB values becomes the broadband gain and each bell gets only its distance
    // from that mean. Here the mean is near −6 dB, so the clamp to −15 … 0 dB does not act.
    float mean = 0.0f;
    for (auto v : analyser.result)
        mean += v;
    mean *= 1.0f / 128.0f;
    const double broadband = std::pow (10.0, std::clamp (mean, -15.0f, 0.0f) / 20.0);

    for (auto f : probeFrequencies)
    {
        const cd z = std::polar (1.0, 2.0 * M_PI * f / rate);
        cd expected = broadband;
        for (int k = 0; k < 128; ++k)
        {
            // Bilinear transform of 1 + m1 s / (s² + s / (A Q) + 1), s prewarped by g.
            const double gain = std::pow (10.0, (double) (analyser.result[(size_t) k] - mean) / 20.0);
            // At the bell's centre s² = −1, the kq terms cancel and the factor below equals gain
            // exactly. Far from the centre it tends to 1.
            const double a = std::sqrt (gain), kq = 1.0 / (a * row.q[(size_t) k]);
            const cd s = (z - 1.0) / ((z + 1.0) * (double) row.warp[(size_t) k]);
            expected *= 1.0 + kq * (gain - 1.0) * s / (s * s + kq * s + 1.0);
        }
        const auto measured = dtft (h, f);
        EXPECT_NEAR (20.0 * std::log10 (std::abs (measured)), 20.0 * std::log10 (std::abs (expected)), 0.01) << f << " Hz";
        // The line above compares levels only; this one compares the complex values relative to
        // the expected size, so phase counts too.
        EXPECT_NEAR (std::abs (measured - expected) / std::abs (expected), 0.0, 2e-3) << f << " Hz";
    }
}

TEST (FullFilters, LimitsBroadbandAndSnapshot)
{
    QFullDereverbEngine engine;
    ScriptedAnalyser analyser (full::resultSize);
    engine.setFrameAnalyser (&analyser);
    ASSERT_TRUE (engine.loadRowsForTesting (makeFullRows ({ rate })));
    ASSERT_TRUE (engine.prepare (rate, 256));

    // Every band at −40 dB: limited to −30, no shape left, and the broadband gain limited to −15 dB.
    analyser.result.assign (128, -40.0f);
    // At a constant input s is 0 and a bell passes it unchanged, so the settled output is the
    // broadband gain alone, about 0.178.
    std::vector<float> ones ((size_t) (3 * engine.getHopLength()), 1.0f);
    engine.process (ones.data(), (int) ones.size());
    EXPECT_NEAR (ones.back(), std::pow (10.0f, -0.75f), 1e-5f);

    float gains[128];
    engine.readMaskSnapshot (gains);
    for (auto g : gains)
        EXPECT_NEAR (g, std::pow (10.0f, -0.75f), 1e-6f);

    // Amount 0.5 halves −20 dB to −10 dB before the limits: shape plus mean gives back −10 dB.
    engine.amount = 0.5f;
    // After halving, the mean is −10 / 128 ≈ −0.078 dB. Band 7 has a shape of −9.922 dB and the
    // other bands +0.078 dB, so adding the mean back gives −10 dB and 0 dB.
    std::array<float, full::resultSize> result {};
    result[7] = -20.0f;
    engine.applyResult (result.data());
    engine.readMaskSnapshot (gains);
    EXPECT_NEAR (gains[7], std::pow (10.0f, -0.5f), 1e-5f);
    EXPECT_NEAR (gains[8], 1.0f, 1e-6f);
}

TEST (Filters, AmountZeroLeavesAudioBitIdenticalOnceRampsRunOut)
{
    // An ASSERT inside this lambda ends only the lambda, and the caller then goes on with the next
    // engine.
    auto check = [] (auto& engine, ScriptedAnalyser& analyser, float value)
    {
        engine.setFrameAnalyser (&analyser);
        ASSERT_TRUE (engine.prepare (rate, 256));
        analyser.result.assign (analyser.result.size(), value);
        // One entry differs from the rest. With equal values the Full engine would have no shape
        // left and its bells would stay at unity, leaving only the broadband gain to test.
        analyser.result[0] = value * 0.5f;

        std::vector<float> noise (48000);
        std::uint32_t seed = 1;
        for (auto& x : noise)
        {
            // A fixed seed makes the noise repeatable. The upper 24 bits fit a float exactly and
            // the samples lie within ±0.4.
            seed = seed * 1664525u + 1013904223u;
            x = ((float) (seed >> 8) / 16777216.0f - 0.5f) * 0.8f;
        }

        auto block = noise;
        engine.process (block.data(), 12000); // the effect is on
        EXPECT_NE (std::vector<float> (block.begin() + 6000, block.begin() + 12000),
                   std::vector<float> (noise.begin() + 6000, noise.begin() + 12000));

        engine.amount = 0.0f;
        // 12000 is not a multiple of the 384-sample hop, so the change arrives in mid-hop. It
        // waits for the next boundary and then ramps for a hop, which three hops cover.
        const int settle = 3 * engine.getHopLength();
        engine.process (block.data() + 12000, settle);
        engine.process (block.data() + 12000 + settle, 48000 - 12000 - settle);
        for (int i = 12000 + settle; i < 48000; ++i)
            ASSERT_EQ (block[(size_t) i], noise[(size_t) i]) << i;

        float gains[128];
        engine.readMaskSnapshot (gains);
        for (int k = 0; k < engine.getNumMaskBands(); ++k)
            EXPECT_EQ (gains[k], 1.0f);
    };

    QLiteDereverbEngine lite;
    ScriptedAnalyser liteAnalyser (lite::resultSize);
    ASSERT_TRUE (lite.loadRowsForTesting (makeLiteRows ({ rate }), makeLiteScalars()));
    // The units differ: Lite results are linear amounts to subtract, Full results are gains in dB.
    check (lite, liteAnalyser, 0.3f);

    QFullDereverbEngine full;
    ScriptedAnalyser fullAnalyser (full::resultSize);
    ASSERT_TRUE (full.loadRowsForTesting (makeFullRows ({ rate })));
    check (full, fullAnalyser, -9.0f);
}

// Neither engine is loaded or prepared, so the band frequencies must be available straight after
// construction.
TEST (Filters, MaskBandFrequencies)
{
    QLiteDereverbEngine lite;
    QFullDereverbEngine full;
    EXPECT_NEAR (lite.getMaskBandFrequency (0), 60.0f, 0.01f);
    EXPECT_NEAR (lite.getMaskBandFrequency (23), 16000.0f, 0.5f);
    // Indices outside the range are held at the first or last band.
    EXPECT_EQ (lite.getMaskBandFrequency (-3), lite.getMaskBandFrequency (0));
    EXPECT_EQ (lite.getMaskBandFrequency (99), lite.getMaskBandFrequency (23));
    for (int b = 1; b < 24; ++b)
        EXPECT_GT (lite.getMaskBandFrequency (b), lite.getMaskBandFrequency (b - 1));

    // Bands up to 95 are centred in steps of 83.33 Hz, ending near 7958 Hz. From 8125 Hz at band
    // 96 to 15875 Hz at band 127 the average step is 250 Hz.
    EXPECT_EQ (full.getMaskBandFrequency (96), 8125.0f);
    EXPECT_EQ (full.getMaskBandFrequency (95), 95.0f * 83.333336f + 41.666668f);
    EXPECT_EQ (full.getMaskBandFrequency (0), 41.666668f);
    EXPECT_EQ (full.getMaskBandFrequency (127), 15875.0f);
    EXPECT_EQ (lite.getNumMaskBands(), 24);
    EXPECT_EQ (full.getNumMaskBands(), 128);
}
