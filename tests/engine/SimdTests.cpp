// The vector kernels against float64 sums, on both paths, at sizes that leave every kind of tail.
#include "QMSimd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace pse;

namespace
{
// The same n and seed give the same values on each call, so a test that builds its inputs inside
// onBothPaths still feeds identical numbers to each level. Within a test the arrays take different
// seeds, because a shared seed would make one array a prefix of another and could hide a kernel
// that reads the wrong operand.
std::vector<float> randomValues (size_t n, unsigned seed)
{
    std::mt19937 gen (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<float> v (n);
    for (auto& x : v)
        x = dist (gen);
    return v;
}

/** Runs body at every level the processor has (portable, AVX2, AVX-512); restores start-up's choice. */
template <class Body>
void onBothPaths (Body&& body)
{
    // The levels run from lowest to highest, and the comparison below relies on the enum being
    // ordered that way: a level above the best one is skipped, so on a machine without AVX-512 the
    // body runs at most twice.
    for (const auto level : { simd::Level::portable, simd::Level::avx2, simd::Level::avx512 })
    {
        if (level > simd::getBestLevel())
            continue;
        // The trace lasts until the end of this iteration, so a failure inside body names the
        // level that it ran at.
        SCOPED_TRACE (level == simd::Level::portable ? "portable path" : (level == simd::Level::avx2 ? "AVX2 path" : "AVX-512 path"));
        simd::setLevel (level);
        body();
    }
    // A level chosen by setLevel outlasts the loop. Without this call the tests that follow would
    // run at whichever level came last.
    simd::setVectorPathsEnabled (true);
}

/** |got − exact| within a few float32 roundings of the magnitude of the terms. */
void expectNear (float got, double exact, double magnitude)
{
    // The tolerance follows the sum of the absolute terms and not the result, since terms of
    // opposite sign can cancel to almost nothing while their rounding errors remain. The added 1.0
    // keeps it above zero for tiny sums: a magnitude of 0 allows 1e-6, a magnitude of 99 allows
    // 1e-4.
    EXPECT_NEAR ((double) got, exact, 1e-6 * (magnitude + 1.0));
}
} // namespace

TEST (Simd, MatrixVectorAndDotMatchExactSumsAtEveryTail)
{
    // Each pair is rows, then columns. With 8 floats to an AVX2 register, 15 columns leave a tail
    // of 7 and 33 leave a tail of 1; 200 columns fill 12 AVX-512 registers of 16 and leave 8.
    const int shapes[][2] = { { 1, 1 }, { 3, 7 }, { 4, 8 }, { 5, 15 }, { 8, 16 }, { 9, 33 }, { 192, 768 }, { 512, 128 }, { 6, 200 } };

    onBothPaths ([&]
                 {
                     for (const auto& shape : shapes)
                     {
                         const int rows = shape[0], columns = shape[1];
                         const auto w = randomValues ((size_t) (rows * columns), 1);
                         const auto x = randomValues ((size_t) columns, 2);
                         // The extra element is a guard: it must still hold 123 after the call. It
                         // catches a kernel that stores a whole register where only part of a row
                         // block remains.
                         std::vector<float> y ((size_t) rows + 1, 123.0f);
                         simd::matrixVector (w.data(), x.data(), y.data(), rows, columns);

                         for (int r = 0; r < rows; ++r)
                         {
                             double exact = 0.0, magnitude = 0.0;
                             for (int c = 0; c < columns; ++c)
                             {
                                 // The matrix is stored row by row, so row r starts at r *
                                 // columns. The cast makes the multiplication run in double, where
                                 // a product of two floats is exact and only the summing rounds.
                                 exact += (double) w[(size_t) (r * columns + c)] * x[(size_t) c];
                                 magnitude += std::abs ((double) w[(size_t) (r * columns + c)] * x[(size_t) c]);
                             }
                             expectNear (y[(size_t) r], exact, magnitude);
                             // The same row goes through dot as well. Both kernels are held to the
                             // exact sum and not to each other, so they may add in different
                             // orders.
                             expectNear (simd::dot (w.data() + r * columns, x.data(), columns), exact, magnitude);
                         }
                         EXPECT_EQ (y[(size_t) rows], 123.0f) << "wrote past the last row";
                     } });
}

TEST (Simd, StridedConvolutionWithActivationMatchesExactSums)
{
    struct Case
    {
        int inChannels, outChannels, stride, inPositions;
    };
    // Stage-like shapes, short rows in one partial tile, and remainders after full tiles of 8, 16 and 24 outputs.
    const Case cases[] = { { 2, 32, 1, 513 }, { 32, 32, 2, 511 }, { 32, 4, 2, 63 }, { 64, 128, 2, 15 }, { 3, 8, 1, 20 }, { 5, 4, 2, 36 }, { 1, 4, 1, 3 }, { 2, 4, 1, 47 }, { 3, 4, 2, 85 } };

    onBothPaths ([&]
                 {
                     for (const auto& c : cases)
                     {
                         // The kernel spans 3 positions and the input is not padded, so only
                         // windows that fit entirely count. For 36 positions at stride 2 this
                         // gives 33 / 2 + 1 = 17 outputs; the last window starts at 32 and reads
                         // up to 34, leaving position 35 unused. An input of 3 positions gives
                         // exactly one output.
                         const int outPositions = (c.inPositions - 3) / c.stride + 1;
                         // Three taps for each input channel, grouped by output channel: the tap j
                         // of input i for output o is at (o * inChannels + i) * 3 + j, which the
                         // reference loop below uses too.
                         const auto kernel = randomValues ((size_t) (c.outChannels * c.inChannels * 3), 3);
                         const auto x = randomValues ((size_t) (c.inChannels * c.inPositions), 4);
                         std::vector<float> y ((size_t) (c.outChannels * outPositions) + 1, 123.0f);
                         std::vector<float> scratch ((size_t) (c.inChannels * c.inPositions));
                         // Odd cases take the bias-only form, even ones the two-slope activation.
                         const bool slopes = (&c - cases) % 2 == 0;
                         const auto bias = randomValues ((size_t) c.outChannels, 9), negative = randomValues ((size_t) c.outChannels, 10);
                         const auto shift = randomValues ((size_t) c.outChannels, 11), positive = randomValues ((size_t) c.outChannels, 12);
                         // A null negative pointer selects the bias-only form. The shift and
                         // positive pointers stay set even then, so the odd cases also check that
                         // the kernel ignores them.
                         const simd::Activation activation { bias.data(), slopes ? negative.data() : nullptr, shift.data(), positive.data() };
                         simd::convolve3 (kernel.data(), x.data(), y.data(), c.inChannels, c.outChannels, c.stride, c.inPositions, outPositions, activation, scratch.data());

                         for (int o = 0; o < c.outChannels; ++o)
                             for (int k = 0; k < outPositions; ++k)
                             {
                                 double exact = 0.0, magnitude = 0.0;
                                 for (int i = 0; i < c.inChannels; ++i)
                                     for (int j = 0; j < 3; ++j)
                                     {
                                         // Input channels are stored one after another,
                                         // inPositions apart, and the window for output k starts
                                         // at stride * k within its channel.
                                         const auto term = (double) kernel[(size_t) ((o * c.inChannels + i) * 3 + j)]
                                                           * x[(size_t) (i * c.inPositions + c.stride * k + j)];
                                         exact += term;
                                         magnitude += std::abs (term);
                                     }
                                 const auto q = (size_t) o;
                                 const auto m = exact + bias[q];
                                 // The bias is added before the sign is tested, and the shift
                                 // after the slope is applied. With m = -0.4, a negative slope of
                                 // 0.5 and a shift of 0.1 the result is -0.2 + 0.1 = -0.1. At m =
                                 // 0 both slopes give the shift alone.
                                 const auto expected = slopes ? (m >= 0.0 ? positive[q] : negative[q]) * m + shift[q] : m;
                                 expectNear (y[(size_t) (o * outPositions + k)], expected, 2.0 * (magnitude + std::abs (m)));
                             }
                         EXPECT_EQ (y.back(), 123.0f) << "wrote past the last output";
                     } });
}

TEST (Simd, TemporalRowTreatsBothEdgesAsZero)
{
    const auto wp = randomValues (3, 5), wc = randomValues (3, 6);
    const float bias = 0.1f, negative = 0.25f, shift = -0.05f, positive = 1.5f;

    onBothPaths ([&]
                 {
                     // Only outputs 1 to n - 2 have all three taps inside the row. So n = 2
                     // consists of edges alone, n = 10 has exactly 8 inner outputs, and 9 and 17
                     // have 7 and 15, one short of a multiple of 8.
                     for (const int n : { 2, 3, 8, 9, 10, 17, 511 })
                     {
                         const auto p = randomValues ((size_t) n, 7), c = randomValues ((size_t) n, 8);
                         std::vector<float> out ((size_t) n + 1, 123.0f);
                         simd::temporalRow (p.data(), c.data(), wp.data(), wc.data(), bias, negative, shift, positive, out.data(), n);

                         for (int k = 0; k < n; ++k)
                         {
                             double v = 0.0, magnitude = 0.0;
                             for (int j = 0; j < 3; ++j)
                             {
                                 // The taps are centred on k. Output 0 would read position -1 with
                                 // its first tap and output n - 1 would read position n with its
                                 // last; skipping them equals reading zeros there.
                                 const int at = k + j - 1;
                                 if (at < 0 || at >= n)
                                     continue;
                                 const auto a = (double) wp[(size_t) j] * p[(size_t) at], b = (double) wc[(size_t) j] * c[(size_t) at];
                                 v += a + b;
                                 magnitude += std::abs (a) + std::abs (b);
                             }
                             const auto m = v + bias;
                             // The current row is added unchanged to the activated sum, so c
                             // enters twice: through the taps wc and directly at position k.
                             const auto expected = c[(size_t) k] + (m >= 0.0 ? positive : negative) * m + shift;
                             expectNear (out[(size_t) k], expected, 2.0 * (magnitude + 1.0));
                         }
                         EXPECT_EQ (out.back(), 123.0f);
                     } });
}

TEST (Simd, SigmoidAndTanhFollowTheLibraryFunctions)
{
    std::vector<float> x;
    for (float v = -100.0f; v <= 100.0f; v += 0.0371f)
        x.push_back (v);
    // These reach what the even grid misses: both signs of zero, tiny arguments, the two sides of
    // 0.625, and arguments so large that the results must settle at their limits without
    // overflowing on the way.
    for (const float v : { 0.0f, -0.0f, 1e-30f, -1e-30f, 0.625f, -0.625f, 0.62499994f, 7.0f, -7.0f, 1e30f, -1e30f })
        x.push_back (v);
    x.push_back (std::numeric_limits<float>::quiet_NaN());

    onBothPaths ([&]
                 {
                     auto s = x, t = x;
                     simd::sigmoid (s.data(), (int) s.size());
                     simd::tanh (t.data(), (int) t.size());

                     for (size_t i = 0; i < x.size(); ++i)
                     {
                         if (std::isnan (x[i]))
                         {
                             EXPECT_TRUE (std::isnan (s[i]) && std::isnan (t[i]));
                             continue;
                         }
                         const auto sExact = 1.0 / (1.0 + std::exp (-(double) x[i]));
                         const auto tExact = std::tanh ((double) x[i]);
                         // The tolerance is relative, so small results must be accurate too: at
                         // -20 the sigmoid is about 2.1e-9 and may be off by only about 8e-16. The
                         // 1e-30 takes over where the exact value drops below what a float can
                         // hold normally, as it does near -100.
                         EXPECT_NEAR (s[i], sExact, 4e-7 * sExact + 1e-30) << x[i];
                         EXPECT_NEAR (t[i], tExact, 4e-7 * std::abs (tExact) + 1e-30) << x[i];
                         // EXPECT_NEAR treats 0.0 and -0.0 as equal, so the sign of zero needs
                         // this separate check.
                         EXPECT_EQ (std::signbit (t[i]), std::signbit (x[i])) << x[i];
                     } });
}

TEST (Simd, GeluAndLog1pFollowTheExactFunctions)
{
    std::vector<float> x;
    for (float v = -12.0f; v <= 12.0f; v += 0.00731f)
        x.push_back (v);
    for (const float v : { 0.0f, -0.0f, 1e-30f, -1e-30f, 1e-7f, -1e-7f, 3e-4f, 40.0f, -40.0f })
        x.push_back (v);

    // log1p: the features' non-negative energies over many decades, small arguments, and the library's cases.
    std::vector<float> e;
    // Multiplying by a constant gives each decade about the same number of samples, roughly 170; a
    // fixed step would pass over the small energies.
    for (float v = 1e-12f; v < 1e12f; v *= 1.0137f)
        e.push_back (v);
    for (const float v : { 0.0f, -0.0f, 1e-30f, -0.5f, -0.999f, 5.9604645e-8f, 1.1920929e-7f, 0.41421354f, 3e38f })
        e.push_back (v);
    // The edges of the domain: infinity must stay infinity, -1 gives minus infinity, and both -2
    // and NaN give NaN.
    e.push_back (std::numeric_limits<float>::infinity());
    e.push_back (-1.0f);
    e.push_back (-2.0f);
    e.push_back (std::numeric_limits<float>::quiet_NaN());

    onBothPaths ([&]
                 {
                     auto g = x;
                     simd::gelu (g.data(), (int) g.size());
                     for (size_t i = 0; i < x.size(); ++i)
                     {
                         const auto v = (double) x[i];
                         // Using erfc avoids subtracting nearly equal numbers for negative v, so
                         // the reference keeps its digits in the tail. At v = -6 it is about
                         // -5.9e-9, far below the 6e-6 that the first check allows there, which is
                         // why the second, relative check is needed.
                         const auto exact = 0.5 * v * std::erfc (-v / std::sqrt (2.0));
                         EXPECT_NEAR (g[i], exact, 1e-6 * std::abs (v) + 1e-37) << x[i];
                         // The vector path keeps the negative tail's relative accuracy, which the library's
                         // 1 + erf loses once erf rounds to −1.
                         if (v < 0.0 && simd::getLevel() != simd::Level::portable)
                             EXPECT_NEAR (g[i], exact, 5e-5 * std::abs (exact) + 1e-37) << "negative tail " << x[i];
                     }

                     auto l = e;
                     simd::log1p (l.data(), (int) l.size());
                     for (size_t i = 0; i < e.size(); ++i)
                     {
                         const auto exact = std::log1p ((double) e[i]);
                         // A difference from infinity or NaN cannot be judged by a tolerance, so
                         // these results must be NaN together or exactly equal.
                         if (! std::isfinite (exact) || std::isnan (e[i]))
                             EXPECT_TRUE ((std::isnan (exact) && std::isnan (l[i])) || (float) exact == l[i]) << e[i];
                         else
                             EXPECT_NEAR (l[i], exact, 3e-7 * std::abs (exact) + 1e-37) << e[i];
                     } });
}

TEST (Simd, LayerNormGateLoopsAndDepthwiseTapsMatchExactArithmetic)
{
    const auto epsilon = 1e-5f;
    onBothPaths ([&]
                 {
                     for (const int n : { 1, 7, 8, 128, 131, 384 })
                     {
                         auto in = randomValues ((size_t) n, 13);
                         for (auto& v : in)
                             v = 3.0f * v + 0.7f; // an offset that a careless variance would lose
                         const auto gamma = randomValues ((size_t) n, 14), beta = randomValues ((size_t) n, 15);
                         std::vector<float> out ((size_t) n + 1, 123.0f);
                         simd::layerNorm (in.data(), out.data(), gamma.data(), beta.data(), n, epsilon);

                         double mean = 0.0, variance = 0.0;
                         for (const auto v : in)
                             mean += v;
                         mean /= n;
                         for (const auto v : in)
                             variance += (v - mean) * (v - mean);
                         variance /= n;
                         for (int i = 0; i < n; ++i)
                         {
                             // The variance divides by n and epsilon is added under the root. For
                             // n = 1 the deviation and the variance are both 0, so epsilon
                             // prevents 0 / 0 and the output is beta[0].
                             const auto normalised = (in[(size_t) i] - mean) / std::sqrt (variance + epsilon);
                             expectNear (out[(size_t) i], normalised * gamma[(size_t) i] + beta[(size_t) i], 4.0 * (std::abs (normalised) + 1.0));
                         }
                         EXPECT_EQ (out.back(), 123.0f);

                         // In place, as the input LayerNorm runs.
                         simd::layerNorm (in.data(), in.data(), gamma.data(), beta.data(), n, epsilon);
                         // The in-place run must match the separate run bit for bit. It comes last
                         // for each n because it overwrites the input that the mean, variance and
                         // reference above are computed from.
                         for (int i = 0; i < n; ++i)
                             EXPECT_EQ (in[(size_t) i], out[(size_t) i]);
                     }

                     for (const int width : { 8, 13, 128 })
                     {
                         const auto sigma = [] (double v) { return 1.0 / (1.0 + std::exp (-v)); };
                         const auto z = randomValues ((size_t) (2 * width), 16), bias = randomValues ((size_t) (2 * width), 17);
                         const auto x = randomValues ((size_t) width, 18);
                         std::vector<float> y ((size_t) width + 1, 123.0f);
                         simd::gatedUnit (z.data(), bias.data(), x.data(), y.data(), width);
                         for (size_t j = 0; j < (size_t) width; ++j)
                         {
                             // The first half of z carries values and the second half their gates:
                             // with width 8, channel 2 multiplies z[2] plus its bias by the
                             // sigmoid of z[10] plus its bias. The input x is then added as a
                             // residual.
                             const auto exact = ((double) z[j] + bias[j]) * sigma ((double) z[width + j] + bias[width + j]) + x[j];
                             expectNear (y[j], exact, 4.0);
                         }
                         EXPECT_EQ (y.back(), 123.0f);

                         auto g = randomValues ((size_t) (4 * width), 19);
                         const auto gh = randomValues ((size_t) (4 * width), 20), ib = randomValues ((size_t) (4 * width), 21);
                         const auto hb = randomValues ((size_t) (4 * width), 22);
                         auto cell = randomValues ((size_t) width, 23);
                         // lstmCell updates cell in place and takes g as writable memory, so the
                         // reference needs copies made before the call.
                         const auto cellBefore = cell, gBefore = g;
                         std::vector<float> hidden ((size_t) width + 1, 123.0f);
                         simd::lstmCell (g.data(), gh.data(), ib.data(), hb.data(), cell.data(), hidden.data(), width);
                         for (size_t j = 0; j < (size_t) width; ++j)
                         {
                             const auto at = [&] (size_t o) { return (double) gBefore[o] + gh[o] + ib[o] + hb[o]; };
                             // The four blocks of width values are, in order, the input gate, the
                             // forget gate, the candidate and the output gate. With width 8,
                             // channel 3 reads indices 3, 11, 19 and 27. The hidden value below
                             // uses the new cell state, not the old one.
                             const auto c = sigma (at (width + j)) * cellBefore[j] + sigma (at (j)) * std::tanh (at (2 * width + j));
                             expectNear (cell[j], c, 4.0);
                             expectNear (hidden[j], sigma (at (3 * width + j)) * std::tanh (c), 4.0);
                         }
                         EXPECT_EQ (hidden.back(), 123.0f);

                         // The depthwise taps: the same values as the scalar loop on every path, with none, one
                         // or both of the older inputs.
                         const auto taps = randomValues ((size_t) (3 * width), 24), tapBias = randomValues ((size_t) width, 25);
                         const auto dOld = randomValues ((size_t) width, 26), twoDOld = randomValues ((size_t) width, 27);
                         for (const int older : { 0, 1, 2 })
                         {
                             // A null pointer stands for an older input that does not exist yet.
                             // The inputs fill up from the newest, so dd is never given without d.
                             const float* d = older >= 1 ? dOld.data() : nullptr;
                             const float* dd = older >= 2 ? twoDOld.data() : nullptr;
                             std::vector<float> u ((size_t) width + 1, 123.0f);
                             simd::depthwise3 (taps.data(), tapBias.data(), x.data(), d, dd, u.data(), width);
                             for (size_t j = 0; j < (size_t) width; ++j)
                             {
                                 // Each channel has three neighbouring taps, oldest input first:
                                 // channel 2 uses taps[6] for dd, taps[7] for d and taps[8] for x.
                                 // The sum is kept in float and in this order because the
                                 // comparison is exact; a kernel that adds in another order or
                                 // fuses a multiply with an add can round differently and fail.
                                 float v = tapBias[j] + taps[3 * j + 2] * x[j];
                                 if (d != nullptr)
                                     v = v + taps[3 * j + 1] * d[j];
                                 if (dd != nullptr)
                                     v = v + taps[3 * j] * dd[j];
                                 EXPECT_EQ (u[j], v) << "channel " << j << ", older inputs " << older;
                             }
                             EXPECT_EQ (u.back(), 123.0f);
                         }
                     } });
}
