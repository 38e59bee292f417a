// The spectrum that both engines' features read, by every transform method, against a DFT in double.
#include "QMSimd.h"
#include "QMSpectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace pse;

namespace
{
/** Largest deviation from the exact DFT over bins 0 … K − 1, relative to the largest exact magnitude. */
double worstDeviation (QMSpectrum& spectrum, const std::vector<float>& frame, int bins)
{
    const auto n = frame.size();
    const auto* actual = spectrum.transform (frame.data());

    double worst = 0.0, peak = 0.0;
    for (size_t k = 0; k < (size_t) bins; ++k)
    {
        double re = 0.0, im = 0.0;
        for (size_t j = 0; j < n; ++j)
        {
            const double angle = -2.0 * 3.14159265358979323846 * (double) ((j * k) % n) / (double) n;
            re += frame[j] * std::cos (angle);
            im += frame[j] * std::sin (angle);
        }
        peak = std::max (peak, std::hypot (re, im));
        worst = std::max (worst, std::hypot (actual[k].r - re, actual[k].i - im));
    }
    return worst / peak;
}

std::vector<float> noiseFrame (int n)
{
    std::mt19937 random ((unsigned) n);
    std::normal_distribution<float> normal (0.0f, 0.3f);
    std::vector<float> frame ((size_t) n);
    for (auto& v : frame)
        v = normal (random);
    return frame;
}
} // namespace

TEST (Spectrum, EachFrameLengthGetsItsMethod)
{
    using M = QMSpectrum::Method;
    const std::pair<int, M> cases[] = { { 1536, M::realInput }, { 1024, M::realInput }, { 3072, M::realInput },
                                        { 1125, M::complexInput }, { 1411, M::chirpZ }, { 2822, M::chirpZ },
                                        { 1023, M::chirpZ }, { 7, M::chirpZ } };
    for (const auto& [n, method] : cases)
        EXPECT_EQ (QMSpectrum::methodFor (n), method) << n;
}

// The chirp-z form gives the direct transform's bins within float rounding, for the lengths the rows
// use (1411 at 44.1 kHz, 2822 at 88.2 kHz) and others, with all bins or only the first few, on both
// paths.
TEST (Spectrum, ChirpZMatchesTheDirectTransform)
{
    const std::pair<int, int> cases[] = { { 1411, 512 }, { 2822, 512 }, { 1411, 706 }, { 1023, 512 },
                                          { 3071, 1536 }, { 17, 9 }, { 7, 1 }, { 1536, 513 } };
    for (const bool vector : { false, true })
    {
        simd::setVectorPathsEnabled (vector);
        for (const auto& [n, bins] : cases)
        {
            SCOPED_TRACE (std::to_string (n) + " samples, " + std::to_string (bins) + " bins, vector path " + std::to_string (vector));
            const auto frame = noiseFrame (n);

            QMSpectrum chirp, direct;
            ASSERT_TRUE (chirp.plan (n, bins, QMSpectrum::Method::chirpZ));
            ASSERT_TRUE (direct.plan (n, bins, QMSpectrum::Method::complexInput));

            EXPECT_LT (worstDeviation (chirp, frame, bins), 2e-6);
            EXPECT_LT (worstDeviation (direct, frame, bins), 2e-6);

            // The same frame again gives the same bins.
            const auto* again = chirp.transform (frame.data());
            std::vector<QMBin> first (again, again + bins);
            again = chirp.transform (frame.data());
            for (int k = 0; k < bins; ++k)
                ASSERT_TRUE (first[(size_t) k].r == again[k].r && first[(size_t) k].i == again[k].i);
        }
    }
    simd::setVectorPathsEnabled (true);
}

// The vectorised transform against a DFT in double, for lengths whose passes take every kernel shape
// (radix 4 at strides 1 and 4 and from 8 on, radix 2 and 3 at the end, portable passes where a shape
// has no vector kernel), on both paths.
TEST (Spectrum, FourierMatchesTheDirectTransform)
{
    EXPECT_FALSE (QMFourier::supports (0));
    EXPECT_FALSE (QMFourier::supports (10));
    EXPECT_TRUE (QMFourier::supports (1));

    for (const bool vector : { false, true })
    {
        simd::setVectorPathsEnabled (vector);
        for (const int n : { 1, 2, 3, 4, 6, 12, 24, 32, 36, 96, 128, 512, 768, 1536, 2048, 4096 })
        {
            SCOPED_TRACE (std::to_string (n) + " points, vector path " + std::to_string (vector));
            QMFourier fourier;
            ASSERT_TRUE (fourier.plan (n));
            auto re = noiseFrame (n), im = noiseFrame (n + 1);
            im.resize ((size_t) n);
            const auto inRe = re, inIm = im;
            fourier.forward (re.data(), im.data());

            double worst = 0.0, peak = 0.0;
            for (size_t k = 0; k < (size_t) n; ++k)
            {
                double sr = 0.0, si = 0.0;
                for (size_t j = 0; j < (size_t) n; ++j)
                {
                    const double angle = -2.0 * 3.14159265358979323846 * (double) ((j * k) % (size_t) n) / (double) n;
                    sr += inRe[j] * std::cos (angle) - inIm[j] * std::sin (angle);
                    si += inRe[j] * std::sin (angle) + inIm[j] * std::cos (angle);
                }
                peak = std::max (peak, std::hypot (sr, si));
                worst = std::max (worst, std::hypot (re[k] - sr, im[k] - si));
            }
            EXPECT_LT (worst / peak, 2e-6);
        }
    }
    simd::setVectorPathsEnabled (true);
}

// The real-input method on the frame lengths of the rows (QMFourier inside) and on one KissFFT still
// runs (500 points: a factor 5), all bins or a few, on both paths.
TEST (Spectrum, RealInputMatchesTheDirectTransform)
{
    const std::pair<int, int> cases[] = { { 1536, 769 }, { 3072, 1537 }, { 1024, 513 }, { 2048, 1025 },
                                          { 1536, 100 }, { 8, 5 }, { 1000, 501 } };
    for (const bool vector : { false, true })
    {
        simd::setVectorPathsEnabled (vector);
        for (const auto& [n, bins] : cases)
        {
            SCOPED_TRACE (std::to_string (n) + " samples, " + std::to_string (bins) + " bins");
            QMSpectrum spectrum;
            ASSERT_TRUE (spectrum.plan (n, bins));
            EXPECT_EQ (spectrum.getMethod(), QMSpectrum::Method::realInput);
            EXPECT_EQ (spectrum.usesFourier(), n != 1000);
            EXPECT_LT (worstDeviation (spectrum, noiseFrame (n), bins), 2e-6);
        }
    }
    simd::setVectorPathsEnabled (true);
}

// Every frame length the spectrum accepts (2 … 3072), by whichever method it picks: the bins keep the
// frame's energy (Parseval, the real DFT's bins 1 … ⌈N/2⌉ − 1 counted twice).
TEST (Spectrum, EveryFrameLengthKeepsTheFramesEnergy)
{
    for (int n = 2; n <= 3072; ++n)
    {
        const auto frame = noiseFrame (n);
        QMSpectrum spectrum;
        ASSERT_TRUE (spectrum.plan (n, n / 2 + 1)) << n;
        const auto* bins = spectrum.transform (frame.data());

        double energy = 0.0, binEnergy = 0.0;
        for (const auto v : frame)
            energy += (double) v * v;
        for (int k = 0; k <= n / 2; ++k)
        {
            const auto twice = k > 0 && 2 * k < n;
            binEnergy += (twice ? 2.0 : 1.0) * ((double) bins[k].r * bins[k].r + (double) bins[k].i * bins[k].i);
        }
        ASSERT_NEAR (binEnergy / n, energy, 1e-5 * energy) << n << " samples";
    }
}
