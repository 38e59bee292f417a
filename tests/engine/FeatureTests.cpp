// Analysis features on small frames whose values can be worked out by hand.
#include "EngineTestSupport.h"
#include "full/QFullFeatures.h"
#include "lite/QLiteFeatures.h"

#include <gtest/gtest.h>
#include <kiss_fft.h>

using namespace pse;

namespace
{
struct KissPlan
{
    explicit KissPlan (int n) : plan (kiss_fft_alloc (n, 0, nullptr, nullptr)) {}
    ~KissPlan() { kiss_fft_free (plan); }
    kiss_fft_cfg plan;
};

/** N = 8, K = 5, a flat window, filter b reading bin b mod 5 only. */
lite::Row tinyLiteRow()
{
    lite::Row row;
    row.rate = 48000;
    row.frameLength = 8;
    row.hop = 2;
    row.bins = 5;
    row.window.assign (8, 1.0f);
    row.filterbank.assign (64 * 5, 0.0f);
    for (int b = 0; b < 64; ++b)
        row.filterbank[(size_t) (b * 5 + b % 5)] = 1.0f;
    return row;
}
} // namespace

TEST (LiteFeatures, HandCheckedFrames)
{
    const auto row = tinyLiteRow();
    QMSpectrum spectrum;
    ASSERT_TRUE (spectrum.plan (8, row.bins, QMSpectrum::Method::complexInput));
    QLiteFeatures features;
    features.configure ({ 2, 3, 2 });

    std::array<float, 384> out;
    const std::array<float, 8> silence {};
    std::array<float, 8> impulse {};
    impulse[0] = 1.0f; // every bin 1, so every energy is 1 and every L is log 2

    // An all-zero frame after reset: all inputs are 0.
    features.compute (silence.data(), row, spectrum, 0, out.data());
    for (auto v : out)
        EXPECT_EQ (v, 0.0f);

    features.reset();
    const float l = std::log1p (1.0f);
    features.compute (impulse.data(), row, spectrum, 0, out.data());
    for (int b = 0; b < 64; ++b)
    {
        EXPECT_FLOAT_EQ (out[(size_t) b], l);
        EXPECT_FLOAT_EQ (out[(size_t) (64 + b)], l) << "delta from P = 0";
        EXPECT_FLOAT_EQ (out[(size_t) (128 + b)], l);
        EXPECT_FLOAT_EQ (out[(size_t) (192 + b)], -l / 2) << "mean over 2 of (0, L) minus L";
        EXPECT_FLOAT_EQ (out[(size_t) (256 + b)], l / 3 - l);
    }

    features.compute (silence.data(), row, spectrum, 1, out.data());
    for (int b = 0; b < 64; ++b)
    {
        EXPECT_EQ (out[(size_t) b], 0.0f);
        EXPECT_FLOAT_EQ (out[(size_t) (64 + b)], -l);
        EXPECT_EQ (out[(size_t) (128 + b)], 0.0f) << "negative change is cut";
        EXPECT_FLOAT_EQ (out[(size_t) (192 + b)], l / 2) << "(previous − current) / 2";
        EXPECT_FLOAT_EQ (out[(size_t) (256 + b)], l / 3);
    }

    // The third frame pushes the impulse's energy out of the two-frame mean but not the three-frame one.
    features.compute (impulse.data(), row, spectrum, 2, out.data());
    EXPECT_FLOAT_EQ (out[192], l / 2 - l);
    EXPECT_FLOAT_EQ (out[256], 2 * l / 3 - l);
    features.compute (impulse.data(), row, spectrum, 3, out.data());
    EXPECT_FLOAT_EQ (out[256], 2 * l / 3 - l);
    EXPECT_NEAR (out[192], 0.0f, 1e-6f);
}

TEST (FullFeatures, LevelTrackerAndScaling)
{
    constexpr int n = 1024;
    KissPlan fft (n);
    QMSpectrum analysis;
    ASSERT_TRUE (analysis.plan (n, n / 2 + 1, QMSpectrum::Method::complexInput));
    QFullFeatures features;
    std::array<float, 1024> out;

    auto cosineFrame = [] (float amplitude)
    {
        std::array<float, n> frame;
        for (int i = 0; i < n; ++i)
            frame[(size_t) i] = amplitude * std::cos (2.0f * (float) M_PI * 3.0f * (float) i / n);
        return frame;
    };

    // A silent frame after reset keeps level 0 and all inputs 0.
    const std::array<float, n> silence {};
    features.compute (silence.data(), n, 0.5f, analysis, out.data());
    EXPECT_EQ (features.getLevel(), 0.0f);
    for (auto v : out)
        EXPECT_EQ (v, 0.0f);

    // A quiet cosine on bin 3: mean magnitude (a N / 2) / 513 sets the level; the spectrum is raised.
    const float a = 0.001f;
    auto frame = cosineFrame (a);
    features.compute (frame.data(), n, 0.5f, analysis, out.data());
    const float level = a * n / 2 / 513.0f * 2.2222223f;
    EXPECT_NEAR (features.getLevel(), level, level * 1e-4f);
    const float gain = 0.6666667f / features.getLevel();
    EXPECT_NEAR (out[2], gain * a * n / 2, 1e-3f) << "bin 3 is input 2";
    EXPECT_NEAR (out[512 + 2], 0.0f, 1e-3f);
    EXPECT_NEAR (out[10], 0.0f, 1e-3f);

    // Silence next: the level decays by the factor, not to the frame's 0.
    features.compute (silence.data(), n, 0.5f, analysis, out.data());
    EXPECT_NEAR (features.getLevel(), level * 0.5f, level * 1e-4f);

    // A loud frame: level ≥ 1, the spectrum is scaled by exactly 0.6666667.
    frame = cosineFrame (1.0f);
    features.compute (frame.data(), n, 0.5f, analysis, out.data());
    EXPECT_GE (features.getLevel(), 1.0f);
    std::array<kiss_fft_cpx, n> in, spectrum;
    for (int i = 0; i < n; ++i)
        in[(size_t) i] = { frame[(size_t) i], 0.0f };
    kiss_fft (fft.plan, in.data(), spectrum.data());
    for (int k = 0; k < 512; ++k)
    {
        EXPECT_EQ (out[(size_t) k], 0.6666667f * spectrum[(size_t) k + 1].r);
        EXPECT_EQ (out[(size_t) (512 + k)], 0.6666667f * spectrum[(size_t) k + 1].i);
    }
}
