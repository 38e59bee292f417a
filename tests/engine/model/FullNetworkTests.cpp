// The Full network: payload checks, golden features and results at every rate, per-layer trace, and the
// output head's corner cases.
#include "GoldenFixtures.h"
#include "engine/EngineTestSupport.h"
#include "full/QFullLayers.h"
#include "full/QFullNetwork.h"
#include "full/QFullWeights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>

using namespace pse;
using qmtest::Golden;
using qmtest::toleranceRatio;

namespace
{
// The file is read on the first call and then shared by the tests. It is const, so a test that
// patches bytes must work on a copy.
const std::vector<std::uint8_t>& goldenPayload()
{
    static const auto bytes = Golden::payload ("full");
    return bytes;
}

// Reads little-endian whatever the host's byte order: 80 BB 00 00 gives 48000. There is no bounds
// check, so offset + 3 must lie inside the vector.
std::uint32_t getU32 (const std::vector<std::uint8_t>& b, size_t offset)
{
    return (std::uint32_t) b[offset] | ((std::uint32_t) b[offset + 1] << 8) | ((std::uint32_t) b[offset + 2] << 16) | ((std::uint32_t) b[offset + 3] << 24);
}

// The inverse of getU32. It overwrites four existing bytes and does not grow the vector.
void putU32 (std::vector<std::uint8_t>& b, size_t offset, std::uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
        b[offset + i] = (std::uint8_t) (v >> (8 * i));
}

// Copies the bit pattern instead of converting the value, so a NaN arrives in the payload as a
// NaN.
void putFloat (std::vector<std::uint8_t>& b, size_t offset, float v)
{
    std::uint32_t bits;
    std::memcpy (&bits, &v, sizeof (bits));
    putU32 (b, offset, bits);
}

// Header fields and rate-row fields, byte offsets.
constexpr size_t versionAt = 8, floatsAt = 12, rowsAt = 16, binsAt = 20, bandsAt = 24, warmUpAt = 28, reservedAt = 32;
// Offsets within one 16-byte rate row, to be added through rowField.
constexpr size_t rateField = 0, frameField = 4, hopField = 8, rampField = 12;
// The rows follow the 40-byte header. The hop of row 3 is at 40 + 48 + 8 = 96.
size_t rowField (int row, size_t field) { return 40 + 16 * (size_t) row + field; }

// Returns the first match, or -1. Callers must check for -1 before using rowField, where it would
// wrap to an offset inside the header.
int rowWithRate (const std::vector<std::uint8_t>& b, int rate)
{
    for (int r = 0; r < (int) getU32 (b, rowsAt); ++r)
        if ((int) getU32 (b, rowField (r, rateField)) == rate)
            return r;
    return -1;
}

// EXPECT is used because ASSERT needs a function that returns void. After a failed parse the test
// therefore goes on with whatever the model holds.
full::Model loadGoldenModel()
{
    full::Model model;
    const auto& bytes = goldenPayload();
    EXPECT_TRUE (full::parsePayload (bytes.data(), bytes.size(), model));
    return model;
}

/** Records every frame's network input and result as the engine analyses it. */
struct FrameRecorder : QMAnalysisObserver
{
    // The values are appended frame after frame, so frame t starts at t times the frame's width,
    // the same layout as the golden files.
    void frameAnalysed (const float* f, int numFeatures, const float* r, int numResults) override
    {
        features.insert (features.end(), f, f + numFeatures);
        results.insert (results.end(), r, r + numResults);
    }

    std::vector<float> features, results;
};

/** Calls a function for every layer of every frame. */
struct LambdaTap : full::NetworkTap
{
    std::function<void (int, float*, int)> onLayer;
    // onLayer must be set before the tap is used: calling an empty std::function throws, and out
    // of a noexcept method that ends the program. The values are writable, so a tap can also
    // change what the layers after it see.
    void layerDone (int layer, float* values, int n) noexcept override { onLayer (layer, values, n); }
};
} // namespace

//==============================================================================
TEST (FullNetwork, GoldenFeaturesAndResultsAtEveryRate)
{
    const auto& payload = goldenPayload();

    for (const int rate : Golden::rates)
    {
        SCOPED_TRACE (rate);
        const auto prefix = "full_" + std::to_string (rate) + "_";
        const auto input = Golden::floats (prefix + "input.f32");
        const auto expectedFeatures = Golden::floats (prefix + "features.f32");
        const auto expectedResults = Golden::floats (prefix + "results.f32");

        QFullDereverbEngine engine;
        // Analysis then runs inside process, so the recorder is complete once the last block
        // returns and the test needs no waiting.
        engine.useWorkerThread = false;
        ASSERT_TRUE (engine.loadModel (payload.data(), payload.size()));
        engine.setInlineTiming (QMInlineTiming::nextBoundary);
        FrameRecorder recorder;
        // Attached before any audio is processed, so that the recording starts with frame 0 and
        // lines up with the golden frames.
        engine.setAnalysisObserver (&recorder);
        ASSERT_TRUE (engine.prepare ((double) rate, 512));

        // Odd block sizes, so that hop boundaries fall anywhere inside a block.
        auto samples = input;
        // The sizes repeat every 1460 samples and stay out of step with the hop. 1024 is also
        // larger than the 512 given to prepare.
        const int blockSizes[] = { 1, 97, 331, 7, 1024 };
        for (size_t pos = 0, b = 0; pos < samples.size(); ++b)
        {
            // The last block is cut to what is left, so process never reads past the input.
            const auto n = std::min ((size_t) blockSizes[b % 5], samples.size() - pos);
            engine.process (samples.data() + pos, (int) n);
            pos += n;
        }

        // Rounded down: samples after the last full hop complete no frame and must produce no
        // record.
        const auto hops = input.size() / (size_t) engine.getHopLength();
        // These size checks are fatal because the comparisons below read as many values from the
        // recording as the golden file holds.
        ASSERT_EQ (recorder.features.size(), hops * (size_t) full::inputSize);
        ASSERT_EQ (recorder.results.size(), hops * (size_t) full::resultSize);
        ASSERT_EQ (expectedFeatures.size(), recorder.features.size());
        ASSERT_EQ (expectedResults.size(), recorder.results.size());
        EXPECT_EQ (engine.getFrameCounter(), hops);

        // The ratio is the worst error divided by its allowed tolerance, so anything up to 1
        // passes.
        const auto featureRatio = toleranceRatio (recorder.features.data(), expectedFeatures.data(), expectedFeatures.size());
        const auto resultRatio = toleranceRatio (recorder.results.data(), expectedResults.data(), expectedResults.size());
        // The network alone is much closer than the features it is given.
        const auto tightResultRatio = toleranceRatio (recorder.results.data(), expectedResults.data(), expectedResults.size(), 2e-5, 2e-5);
        std::cout << "[ full " << rate << " ] worst tolerance ratio: features " << featureRatio
                  << ", results " << resultRatio << " (atol/rtol 1e-4), results " << tightResultRatio << " (2e-5)\n";
        EXPECT_LE (featureRatio, 1.0);
        EXPECT_LE (resultRatio, 1.0);
        EXPECT_LE (tightResultRatio, 1.0);

        // The first frame after prepare is faded out completely.
        for (int j = 0; j < full::resultSize; ++j)
            ASSERT_EQ (recorder.results[(size_t) j], 0.0f);
    }
}

TEST (FullNetwork, LayerTraceAt48000)
{
    const auto model = loadGoldenModel();
    const auto features = Golden::floats ("full_48000_features.f32");
    const auto results = Golden::floats ("full_48000_results.f32");
    const auto trace = Golden::floats ("full_48000_trace.f32");
    // Floats per traced hop, all layers one after another. The golden trace holds four such
    // blocks.
    constexpr size_t traceFloats = 34272;
    // The first three hops show errors that start at once; hop 39 shows those that build up
    // through the histories and recurrent states.
    const std::uint64_t tracedHops[] = { 0, 1, 2, 39 };
    ASSERT_EQ (trace.size(), 4 * traceFloats);

    std::vector<float> captured;
    LambdaTap tap;
    // Layers are appended in the order in which the network reports them, so the offsets below
    // depend on that order as well as on the sizes.
    tap.onLayer = [&] (int, float* values, int n)
    { captured.insert (captured.end(), values, values + n); };

    full::Network network;
    network.reset();
    std::array<float, full::resultSize> result {};
    const char* names[] = { "stage 1", "stage 2", "stage 3", "stage 4", "stage 5", "stage 6", "stage 7", "bottleneck", "GRU 1", "GRU 2", "decoder", "gain dB" };
    // Start of each layer, with the total as a 13th entry so that the last layer has an end. Stage
    // 7 takes 33440 - 32544 = 896 values, 128 channels of 7 positions.
    const size_t offsets[] = { 0, 16352, 24512, 28576, 30592, 31584, 32544, 33440, 33632, 33824, 34016, 34144, traceFloats };

    // Every hop runs, traced or not, because each frame depends on the state left by those before
    // it.
    for (std::uint64_t t = 0, traced = 0; t < 40; ++t)
    {
        // The count is tested first, so tracedHops is not read past its fourth entry.
        const bool wanted = traced < 4 && t == tracedHops[traced];
        captured.clear();
        // The tap is detached on the other hops, which then run without capturing.
        network.setTap (wanted ? &tap : nullptr);
        // The frame count t also sets the warm-up fade, so it has to be the true hop number for
        // the golden results to match.
        network.forward (model, features.data() + t * full::inputSize, result.data(), t);

        EXPECT_LE (toleranceRatio (result.data(), results.data() + t * full::resultSize, full::resultSize, 2e-5, 2e-5), 1.0) << "hop " << t;

        if (! wanted)
            continue;

        // Fatal, because the slices below would otherwise read past the end of the capture.
        ASSERT_EQ (captured.size(), traceFloats);
        const float* expected = trace.data() + traced * traceFloats;
        for (size_t layer = 0; layer < 12; ++layer)
        {
            // Each layer is compared on its own, so the first name that fails shows where the
            // deviation begins.
            const auto n = offsets[layer + 1] - offsets[layer];
            EXPECT_LE (toleranceRatio (captured.data() + offsets[layer], expected + offsets[layer], n), 1.0)
                << names[layer] << " at hop " << t;
        }
        ++traced;
    }
}

//==============================================================================
TEST (FullNetwork, PayloadRules)
{
    using Bytes = std::vector<std::uint8_t>;
    const auto& golden = goldenPayload();
    // Rows are found by rate rather than by position. A missing row must stop the test, or the
    // patches below would land in the header.
    const int row48k = rowWithRate (golden, 48000);
    const int row96k = rowWithRate (golden, 96000);
    ASSERT_GE (row48k, 0);
    ASSERT_GE (row96k, 0);
    // Captured by the length cases: T changed by 1 goes with 4 bytes more or fewer, and T raised
    // by 2^30 adds 2^32 to 4·T, which disappears in 32-bit arithmetic.
    const auto numFloats = getU32 (golden, floatsAt);
    // First byte after the header and rows: with five rows, 40 + 80 = 120.
    const size_t tensorsAt = 40 + 16 * (size_t) getU32 (golden, rowsAt);

    struct Case
    {
        const char* name;
        std::function<void (Bytes&)> patch;
        // parses is the result of parsePayload alone, loads that of the engine. They differ for
        // the payload without a 48000 Hz row, which is well formed but which the engine refuses.
        bool parses, loads;
    };

    // clang-format off
    const Case cases[] = {
        { "unchanged", [] (Bytes&) {}, true, true },
        { "39 bytes", [] (Bytes& b) { b.resize (39); }, false, false },
        { "eighth magic byte not zero", [] (Bytes& b) { b[7] = '8'; }, false, false },
        { "version 1", [] (Bytes& b) { putU32 (b, versionAt, 1); }, false, false },
        { "R = 0", [] (Bytes& b) { putU32 (b, rowsAt, 0); }, false, false },
        { "R = 17", [] (Bytes& b) { putU32 (b, rowsAt, 17); }, false, false },
        { "input bins 511", [] (Bytes& b) { putU32 (b, binsAt, 511); }, false, false },
        { "bands 129", [] (Bytes& b) { putU32 (b, bandsAt, 129); }, false, false },
        { "warm-up 124", [] (Bytes& b) { putU32 (b, warmUpAt, 124); }, false, false },
        { "reserved bytes are not read", [] (Bytes& b) { std::fill (b.begin() + reservedAt, b.begin() + 40, 0xff); }, true, true },
        { "one byte longer", [] (Bytes& b) { b.push_back (0); }, false, false },
        { "one byte shorter", [] (Bytes& b) { b.pop_back(); }, false, false },
        { "T one more, length to match", [=] (Bytes& b) { putU32 (b, floatsAt, numFloats + 1); b.resize (b.size() + 4); }, false, false },
        { "T one less, length to match", [=] (Bytes& b) { putU32 (b, floatsAt, numFloats - 1); b.resize (b.size() - 4); }, false, false },
        { "4·T wraps 32 bits to the right length", [=] (Bytes& b) { putU32 (b, floatsAt, numFloats + (1u << 30)); }, false, false },
        { "rate 31999", [] (Bytes& b) { putU32 (b, rowField (0, rateField), 31999); }, false, false },
        { "N 1023", [] (Bytes& b) { putU32 (b, rowField (0, frameField), 1023); }, false, false },
        { "N 3073", [] (Bytes& b) { putU32 (b, rowField (4, frameField), 3073); }, false, false },
        { "H 0", [] (Bytes& b) { putU32 (b, rowField (1, hopField), 0); }, false, false },
        { "H = N", [] (Bytes& b) { putU32 (b, rowField (3, hopField), getU32 (b, rowField (3, frameField))); }, false, false },
        { "negative H", [] (Bytes& b) { putU32 (b, rowField (3, hopField), 0xffffffffu); }, false, false },
        { "ramp 0", [] (Bytes& b) { putU32 (b, rowField (4, rampField), 0); }, false, false },
        { "rate 384000", [=] (Bytes& b) { putU32 (b, rowField (row96k, rateField), 384000); }, true, true },
        { "N 3072, H 3071, ramp 1", [=] (Bytes& b)
          {
              // The outermost values still accepted: the longest frame, a hop one below it and the
              // shortest ramp. The cases above step just over such limits.
              putU32 (b, rowField (row96k, frameField), 3072);
              putU32 (b, rowField (row96k, hopField), 3071);
              putU32 (b, rowField (row96k, rampField), 1);
          },
          true,
          true },
        { "NaN weights and tables", [=] (Bytes& b)
          {
              const auto nan = std::numeric_limits<float>::quiet_NaN();
              // The first tensor float, one in the middle, the last network float and the last
              // table float. Parsing checks the structure and not the values, so all four are
              // accepted.
              for (size_t at : { tensorsAt, tensorsAt + 4 * 400000, tensorsAt + 4 * (752033 - 1), b.size() - 4 })
                  putFloat (b, at, nan);
          },
          true,
          true },
        { "no 48000 Hz row", [=] (Bytes& b) { putU32 (b, rowField (row48k, rateField), 48001); }, true, false },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        // A fresh copy for each case, so that patches do not add up.
        auto bytes = golden;
        c.patch (bytes);

        full::Model model;
        EXPECT_EQ (full::parsePayload (bytes.data(), bytes.size(), model), c.parses) << c.name;

        // A new engine each time, so isModelLoaded reflects this payload and not an earlier
        // success.
        QFullDereverbEngine engine;
        EXPECT_EQ (engine.loadModel (bytes.data(), bytes.size()), c.loads) << c.name;
        EXPECT_EQ (engine.isModelLoaded(), c.loads) << c.name;
    }

    // The size given is that of a whole header, so a check for a short header would not catch the
    // null pointer.
    full::Model model;
    EXPECT_FALSE (full::parsePayload (nullptr, 40, model));
}

TEST (FullNetwork, LoadCopiesRowsVerbatim)
{
    const auto model = loadGoldenModel();
    // Fatal, since the loop indexes five rows.
    ASSERT_EQ (model.rows.size(), 5u);
    const int rates[] = { 32000, 44100, 48000, 88200, 96000 };
    const int frames[] = { 1024, 1024, 1024, 2048, 2048 };
    // About 8 ms at each rate: 48000 * 0.008 = 384, while 44100 * 0.008 = 352.8 is rounded to 353.
    const int hops[] = { 256, 353, 384, 706, 768 };

    for (size_t r = 0; r < 5; ++r)
    {
        const auto& row = model.rows[r];
        EXPECT_EQ (row.rate, rates[r]);
        EXPECT_EQ (row.frameLength, frames[r]);
        EXPECT_EQ (row.hop, hops[r]);
        EXPECT_EQ (row.rampLength, hops[r]);
        // Compared exactly, here and below, because loading must take over the stored floats
        // without recomputing them.
        EXPECT_EQ (row.dcCoefficient, 0.995f);
        EXPECT_EQ (row.levelDecay, 0.99f);
        ASSERT_EQ (row.warp.size(), 128u);
        ASSERT_EQ (row.interaction.size(), 128u * 128u);
        EXPECT_EQ (row.q[5], 2.0f);
        EXPECT_EQ (row.step[127], 1.0f / (float) hops[r]);
        // The frequency is widened from its float value and the tangent rounded to float once, at
        // the end. Another order of rounding could differ in the last bit and fail the exact
        // comparison.
        EXPECT_EQ (row.warp[0], (float) std::tan (3.141592653589793 * (double) 41.666668f / rates[r]));
        // In a 128 × 128 matrix the diagonal element d is at 128d + d = 129d, so this is row 77,
        // column 77.
        EXPECT_EQ (row.interaction[129 * 77], 1.0f) << "identity diagonal";
    }
}

TEST (FullNetwork, TruncatedAndInconsistentPayloadsNeverReadPastTheEnd)
{
    const auto& golden = goldenPayload();
    full::Model model;

    // Every prefix, each in a buffer of exactly its length.
    for (size_t n = 0; n < 512; ++n)
    {
        // The copy has no bytes beyond n, so a memory checker can notice a read past the end,
        // which inside the full payload would go unseen.
        std::vector<std::uint8_t> prefix (golden.begin(), golden.begin() + (std::ptrdiff_t) n);
        EXPECT_FALSE (full::parsePayload (n == 0 ? nullptr : prefix.data(), n, model)) << n;
    }
    // Longer prefixes use the golden buffer directly, as copying each one would be very slow. Only
    // the refusal is checked here, and ASSERT stops at the first failure.
    for (size_t n = 512; n < golden.size(); ++n)
        ASSERT_FALSE (full::parsePayload (golden.data(), n, model)) << n;

    // Prefixes whose header claims exactly the floats they hold get past the length rule and run out
    // of bytes somewhere in the tensors or the row tables.
    const size_t tensorsAt = 40 + 16 * (size_t) getU32 (golden, rowsAt);
    std::vector<size_t> lengths;
    // The step is a multiple of 4, so each length holds whole floats, and it varies with n % 7, so
    // the cuts fall at irregular places in the tensors and tables.
    for (size_t n = tensorsAt; n < golden.size(); n += 4 * 7919 + 4 * (n % 7))
        lengths.push_back (n);
    // Near the end: one float missing, 16384 missing, which is as many as one interaction table
    // holds, and 16769 missing.
    for (size_t n : { golden.size() - 4, golden.size() - 4 * 16384, golden.size() - 4 * 16770 + 4 })
        lengths.push_back (n);

    for (size_t n : lengths)
    {
        std::vector<std::uint8_t> prefix (golden.begin(), golden.begin() + (std::ptrdiff_t) n);
        // Rewrites T to match the cut: 400 bytes after the rows become T = 100. The refusal must
        // then come from running out of data.
        putU32 (prefix, floatsAt, (std::uint32_t) ((n - tensorsAt) / 4));
        EXPECT_FALSE (full::parsePayload (prefix.data(), prefix.size(), model)) << n;
    }
}

//==============================================================================
TEST (FullNetwork, HeadCornerCases)
{
    // A curve that starts below -30 dB and rises to 1.25.
    std::array<float, full::curvePoints> curve;
    // A straight line, so values between points are easy to work out. Points 0 to 4 lie below the
    // -30 dB floor of about 0.0316, and point 5, about 0.034, is the first above it.
    for (size_t i = 0; i < curve.size(); ++i)
        curve[i] = 0.01f + 1.24f * (float) i / 256.0f;
    const auto dB = [] (float v)
    { return 20.0f * std::log10 (v); };
    const auto inf = std::numeric_limits<float>::infinity();

    struct CurveCase
    {
        float d, expectedDb;
    };
    // d * 256 is the position on the curve: 0.5 lands on point 128, and 100.25 / 256 a quarter of
    // the way from point 100 to 101. Inputs outside 0 to 1, infinities included, take the end
    // points. Interpolation is on the linear gain, before the conversion to dB.
    const CurveCase curveCases[] = {
        { 1.0f, dB (curve[256]) },
        { 1.5f, dB (curve[256]) },
        { inf, dB (curve[256]) },
        { 0.0f, -30.0f }, // G[0] = 0.01 is below the floor
        { -2.0f, -30.0f },
        { -inf, -30.0f },
        { 0.5f, dB (curve[128]) },
        { 0.999f, dB (curve[255] + (curve[256] - curve[255]) * (0.999f * 256.0f - 255.0f)) },
        { 100.25f / 256.0f, dB (curve[100] + (curve[101] - curve[100]) * 0.25f) },
        { 1.0f / 256.0f, -30.0f }, // G[1] = 0.0148 is floored too
    };
    for (const auto& c : curveCases)
        EXPECT_NEAR (full::gainCurveDb (curve.data(), c.d), c.expectedDb, 1e-5f) << "d = " << c.d;
    EXPECT_NEAR (full::minimumGain, std::pow (10.0f, -1.5f), 1e-9f);

    // Warm-up fade.
    struct FadeCase
    {
        std::uint64_t t;
        double expected;
    };
    const double halfPi = 1.5707963267948966;
    // The fade is the squared sine of t / 125 of a quarter turn: t = 62 gives 0.496. From 125 on
    // it stays at 1, and the largest count shows that it does not wrap.
    const FadeCase fadeCases[] = {
        { 0, 0.0 },
        { 1, std::pow (std::sin (0.008 * halfPi), 2.0) },
        { 62, std::pow (std::sin (0.496 * halfPi), 2.0) },
        { 124, std::pow (std::sin (0.992 * halfPi), 2.0) },
        { 125, 1.0 },
        { 126, 1.0 },
        { 1000000, 1.0 },
        { std::numeric_limits<std::uint64_t>::max(), 1.0 },
    };
    for (const auto& c : fadeCases)
    {
        // The ends must be exact, since full silence and full strength allow no rounding. The
        // values between depend on the sine and get a tolerance.
        if (c.expected == 0.0 || c.expected == 1.0)
            EXPECT_EQ (full::warmUpFactor (c.t), (float) c.expected) << "t = " << c.t;
        else
            EXPECT_NEAR (full::warmUpFactor (c.t), c.expected, 1e-6) << "t = " << c.t;
    }

    // GRU gates saturate at σ(±7): a huge pre-activation on the update gate keeps exactly σ(7) of the
    // state (the candidate is tanh (0) = 0).
    const float inputWeights[] = { 1000.0f, 1000.0f, 0.0f }, hiddenWeights[] = { 0.0f, 0.0f, 0.0f }, zeros[] = { 0.0f, 0.0f, 0.0f };
    // One input and one state value, with three weights each. The first two drive the gates to
    // ±1000, far beyond ±7, and the zero third weight keeps the candidate at 0.
    full::GruLayer gru { 1, 1, inputWeights, hiddenWeights, zeros, zeros };
    for (const float x : { 1.0f, -1.0f })
    {
        // The state starts at 1 for each sign, so what remains afterwards is the gate value
        // itself. gx and gh are work arrays, left unset for step to fill.
        float state = 1.0f, gx[3], gh[3];
        gru.step (&x, &state, gx, gh);
        // σ(7) is about 0.9991 and σ(-7) about 0.0009. Without the limit the state would end at 1
        // or 0.
        EXPECT_EQ (state, full::sigmoid (x > 0 ? 7.0f : -7.0f)) << "x = " << x;
    }
}

TEST (FullNetwork, StageSevenPositionThreeNeverReachesTheResult)
{
    const auto model = loadGoldenModel();
    const auto features = Golden::floats ("full_48000_features.f32");

    LambdaTap spoil;
    spoil.onLayer = [] (int layer, float* values, int)
    {
        // Position 3 of the 7 in each of the 128 channels. NaN spreads through any sum or product,
        // even one with a zero weight, so a single use would show in the result.
        if (layer == full::NetworkTap::stage7)
            for (int q = 0; q < 128; ++q)
                values[7 * q + 3] = std::numeric_limits<float>::quiet_NaN();
    };

    // Two networks, because each keeps its own state. Over several frames a NaN that slipped into
    // a history or a recurrent state would also surface.
    full::Network plain, spoilt;
    spoilt.setTap (&spoil);
    std::array<float, full::resultSize> a {}, b {};

    for (std::uint64_t t = 0; t < 8; ++t)
    {
        // Late frame counts, so that the fade does not hide anything.
        plain.forward (model, features.data() + t * full::inputSize, a.data(), 200 + t);
        spoilt.forward (model, features.data() + t * full::inputSize, b.data(), 200 + t);
        // Compared bit by bit, so even a changed sign of zero or last digit counts.
        ASSERT_EQ (0, std::memcmp (a.data(), b.data(), sizeof (a))) << "frame " << t;
    }
}

// Temporal blocks left at zero in training are exact identities: a network that skips them and keeps no
// history for them gives the results of one that runs every block, value for value.
TEST (FullNetwork, IdentityBlocksAreSkippedExactly)
{
    // The model is loaded twice because the weights are edited in place and the identity flags
    // must differ between the two.
    auto everyBlock = loadGoldenModel();
    auto skipping = loadGoldenModel();
    // Pairs of stage and block: blocks 0 to 4 of stage 0, then single blocks in stages 1 and 4
    // whose neighbours keep their weights, so skipped and running blocks alternate.
    const std::pair<int, int> zeroed[] = { { 0, 0 }, { 0, 1 }, { 0, 2 }, { 0, 3 }, { 0, 4 }, { 1, 3 }, { 4, 0 } };

    for (auto* m : { &everyBlock, &skipping })
        for (const auto& [i, b] : zeroed)
        {
            const auto& block = m->weights->temporal[(size_t) i][(size_t) b];
            const auto ch = full::stageShapes[i].outChannels;
            // The views point into the model's own tensor vector, which is not const.
            std::fill_n (const_cast<float*> (block.past), 3 * ch, 0.0f);
            // Each channel has three weights for the past frame and three for the current one.
            // With these, the bias and the shift at zero, the activation gets 0 and returns 0, and
            // only the unchanged input remains. The slopes can stay, as they multiply zero.
            std::fill_n (const_cast<float*> (block.current), 3 * ch, 0.0f);
            std::fill_n (const_cast<float*> (block.activation.bias), ch, 0.0f);
            std::fill_n (const_cast<float*> (block.activation.shift), ch, 0.0f);
        }
    skipping.weights->findIdentityBlocks(); // everyBlock keeps the flags of its random weights: none
    for (const auto& [i, b] : zeroed)
        EXPECT_TRUE (skipping.weights->identity[(size_t) i][(size_t) b]);
    // A block that was not zeroed must keep running, and the other model must not be flagged
    // although its weights are zero too, or both networks would skip and the comparison would
    // prove nothing.
    EXPECT_FALSE (skipping.weights->identity[1][0]);
    EXPECT_FALSE (everyBlock.weights->identity[0][0]);

    const auto features = Golden::floats ("full_48000_features.f32");
    const auto frames = std::min<std::uint64_t> (features.size() / full::inputSize, 40);
    ASSERT_GT (frames, 17u); // past the longest dilation
    full::Network all, fewer;
    // Done after the flags are set and before the first frame, since the network is fitted to the
    // blocks that the model marks as identities.
    fewer.prepareFor (skipping);
    std::array<float, full::resultSize> a {}, b {};

    for (int pass = 0; pass < 2; ++pass) // and again after a reset
    {
        for (std::uint64_t t = 0; t < frames; ++t)
        {
            // Counts from 100 keep the fade at 0.9 or more, so differences are not hidden.
            all.forward (everyBlock, features.data() + t * full::inputSize, a.data(), 100 + t);
            fewer.forward (skipping, features.data() + t * full::inputSize, b.data(), 100 + t);
            // Equal as values, so 0 and -0 match here, unlike in a comparison of bytes.
            for (size_t j = 0; j < a.size(); ++j)
                ASSERT_EQ (a[j], b[j]) << "pass " << pass << ", frame " << t << ", band " << j;
        }
        all.reset();
        fewer.reset();
    }
}

TEST (FullNetwork, ResetRestoresTheFirstFrames)
{
    const auto model = loadGoldenModel();
    const auto features = Golden::floats ("full_48000_features.f32");
    const auto results = Golden::floats ("full_48000_results.f32");

    // Run into the middle of the sequence (every history ring filled), then start again.
    full::Network network;
    std::array<float, full::resultSize> out {};
    // These results are not checked; the run only fills the state that reset has to clear.
    for (std::uint64_t t = 0; t < 20; ++t)
        network.forward (model, features.data() + t * full::inputSize, out.data(), t);

    network.reset();
    for (std::uint64_t t = 0; t < 20; ++t)
    {
        // The count restarts at 0 as well, because the fade follows this argument and not the
        // network's state. Anything left in a history or recurrent state would move the first
        // results away from the golden ones.
        network.forward (model, features.data() + t * full::inputSize, out.data(), t);
        EXPECT_LE (toleranceRatio (out.data(), results.data() + t * full::resultSize, full::resultSize, 2e-5, 2e-5), 1.0) << t;
    }
}

TEST (FullNetwork, ForwardAllocatesNothing)
{
    if (! qmtest::AllocationTrap::available())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    const auto model = loadGoldenModel();
    const auto features = Golden::floats ("full_48000_features.f32");
    full::Network network;
    std::array<float, full::resultSize> out {};

    // Armed only once the model, features, network and result exist, so their own allocations are
    // not counted. reset is called while armed and must not allocate either.
    qmtest::AllocationTrap::arm();
    for (std::uint64_t t = 0; t < 20; ++t)
        network.forward (model, features.data() + t * full::inputSize, out.data(), t);
    network.reset();
    EXPECT_EQ (qmtest::AllocationTrap::disarm(), 0);

    // And through the engine's inline path with the real features.
    const auto& payload = goldenPayload();
    QFullDereverbEngine engine;
    ASSERT_TRUE (engine.loadModel (payload.data(), payload.size()));
    ASSERT_TRUE (engine.prepare (48000.0, 512));
    auto input = Golden::floats ("full_48000_input.f32");

    qmtest::AllocationTrap::arm();
    // The whole input goes in as one block, far longer than the 512 samples given to prepare, so
    // even an oversized block must not allocate.
    engine.process (input.data(), (int) input.size());
    EXPECT_EQ (qmtest::AllocationTrap::disarm(), 0);
    // One frame for each full hop of 384 samples. This shows that the analysis really ran while
    // allocations were being counted.
    EXPECT_EQ (engine.getFrameCounter(), input.size() / 384);
}
