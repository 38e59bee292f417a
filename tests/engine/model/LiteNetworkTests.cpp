/*
 * Checks the Lite dereverberation engine, its payload parser and its network against golden data,
 * and pins which payloads a load accepts. The helpers map byte offsets in the five-row golden
 * payload, and tests patch their own copies of it through those offsets. Recorder and Tap flatten
 * what the engine and the network report, so that toleranceRatio can compare a whole run or layer
 * in one call. Tests on the network parse, derive the counts, configure and then call forward with
 * a rising frame number; tests on the engine load a model before they prepare and process.
 */
#include "engine/EngineTestSupport.h"
#include "engine/model/GoldenFixtures.h"
#include "lite/QLiteNetwork.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>

using namespace pse;
using namespace qmtest;

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Decompressed once, at the first call, and shared by the tests, so callers copy the bytes before
// they patch them.
const Bytes& goldenPayload()
{
    static const Bytes bytes = Golden::payload ("lite");
    return bytes;
}

// Layout of the golden payload: 5 rows (32000, 44100, 48000, 88200, 96000 Hz).
constexpr int goldenRows = 5;
// Counts the floats ahead of the per-row tables: 50048 before the first block, 6 * 33792 for the
// blocks, 2 * 132096 for the LSTMs and 3225 for the output layer (128 * 25 weights and 25 biases).
constexpr size_t networkFloats = 520217;
constexpr size_t rowOffset (int row) { return 60 + 16 * (size_t) row; }
// Holds only while the payload has five rows: scalar 12 is then at 140 + 48 = 188, and each extra
// row moves it by 16 bytes.
constexpr size_t scalarOffset (int i) { return rowOffset (goldenRows) + 4 * (size_t) i; }
// The 18 scalars take 72 bytes, so the float area starts at byte 212.
constexpr size_t tensorOffset (size_t floatIndex) { return rowOffset (goldenRows) + 72 + 4 * floatIndex; }

// Float indices of a few tensors inside the tensor area.
constexpr size_t blockFloats = 33792;
// The input LayerNorm takes two runs of 384, the input dense layer 384 * 128 weights and 128
// biases.
constexpr size_t firstBlock = 384 + 384 + 49152 + 128;
constexpr size_t firstPointwise = firstBlock + 384 + 128;
constexpr size_t secondLstm = firstBlock + 6 * blockFloats + 132096;
constexpr size_t outputBias = networkFloats - 25;
constexpr size_t rowTablesStart = networkFloats;

std::uint32_t getU32 (const Bytes& b, size_t offset)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | b[offset + (size_t) i];
    return v;
}

void putU32 (Bytes& b, size_t offset, std::uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
        b[offset + i] = (std::uint8_t) (v >> (8 * i));
}

void putF32 (Bytes& b, size_t offset, float v)
{
    std::uint32_t bits;
    std::memcpy (&bits, &v, sizeof (bits));
    putU32 (b, offset, bits);
}

/** The golden payload with extra copies of row 0 (32000 Hz) and its tables appended. */
Bytes withCopiesOfFirstRow (int copies)
{
    const auto& base = goldenPayload();
    // Tables of a 32000 Hz row: 64 * K floats with K = 513, a window of N = 1024 and 120 further
    // floats, 33976 in all.
    const size_t tableFloats = 64 * 513 + 1024 + 120;
    const auto rowBegin = base.begin() + (long) rowOffset (0);
    const auto tablesBegin = base.begin() + (long) tensorOffset (rowTablesStart);

    // The parts must keep the order header, rows, scalars, network, tables, so the row copies go
    // in before the scalars and the table copies at the end. The scalar and tensor offsets above
    // no longer fit the result.
    Bytes out (base.begin(), base.begin() + (long) rowOffset (goldenRows));
    for (int i = 0; i < copies; ++i)
        out.insert (out.end(), rowBegin, rowBegin + 16);
    out.insert (out.end(), base.begin() + (long) rowOffset (goldenRows), base.end());
    for (int i = 0; i < copies; ++i)
        out.insert (out.end(), tablesBegin, tablesBegin + (long) (4 * tableFloats));

    putU32 (out, 16, (std::uint32_t) (goldenRows + copies));
    // T counts the floats after the scalars. For 11 copies it grows by 11 * 33976 = 373736, so
    // that it still matches the byte length.
    putU32 (out, 12, getU32 (out, 12) + (std::uint32_t) (copies * (int) tableFloats));
    return out;
}

// Loads into a fresh engine, so no earlier model can hide a refusal, and checks that isModelLoaded
// agrees with the returned value.
bool loads (const Bytes& payload)
{
    QLiteDereverbEngine engine;
    const bool loaded = engine.loadModel (payload.data(), payload.size());
    EXPECT_EQ (loaded, engine.isModelLoaded());
    return loaded;
}

/** Records the features and result of every analysed frame. */
struct Recorder : QMAnalysisObserver
{
    std::vector<float> features, results;

    void frameAnalysed (const float* f, int numFeatures, const float* r, int numResults) override
    {
        features.insert (features.end(), f, f + numFeatures);
        results.insert (results.end(), r, r + numResults);
    }
};

/** Collects every layer output of a forward pass in order. */
struct Tap : lite::LayerTap
{
    std::vector<float> values;
    std::vector<int> layersSeen;

    void layerOutput (int layer, const float* v, int n) override
    {
        layersSeen.push_back (layer);
        values.insert (values.end(), v, v + n);
    }
};

std::string fileName (int rate, const char* what) { return "lite_" + std::to_string (rate) + "_" + what + ".f32"; }
} // namespace

//==============================================================================
TEST (LiteNetwork, EngineMatchesGoldenFeaturesAndResultsAtEveryRate)
{
    const auto& payload = goldenPayload();
    // Uneven blocks make the hop boundaries fall at changing places inside them; 1000 also exceeds
    // the 512 given to prepare. One cycle of five is 1550 samples, and the last block is cut to
    // what is left.
    const int blockSizes[] = { 1, 37, 509, 1000, 3 };

    for (int rate : Golden::rates)
    {
        SCOPED_TRACE (rate);
        QLiteDereverbEngine engine;
        ASSERT_TRUE (engine.loadModel (payload.data(), payload.size()));
        engine.setInlineTiming (QMInlineTiming::sameBoundary);
        ASSERT_TRUE (engine.prepare ((double) rate, 512));

        Recorder recorder;
        engine.setAnalysisObserver (&recorder);

        auto input = Golden::floats (fileName (rate, "input"));
        for (size_t start = 0, i = 0; start < input.size(); ++i)
        {
            const auto n = std::min ((size_t) blockSizes[i % 5], input.size() - start);
            engine.process (input.data() + start, (int) n);
            start += n;
        }
        // recorder is declared after engine and so is destroyed first; the engine must not keep a
        // pointer to it.
        engine.setAnalysisObserver (nullptr);

        const auto features = Golden::floats (fileName (rate, "features"));
        const auto results = Golden::floats (fileName (rate, "results"));
        // toleranceRatio reads the given number of values from both sides, so the sizes have to
        // agree first.
        ASSERT_EQ (recorder.features.size(), features.size());
        ASSERT_EQ (recorder.results.size(), results.size());

        const auto featureRatio = toleranceRatio (recorder.features.data(), features.data(), features.size());
        const auto resultRatio = toleranceRatio (recorder.results.data(), results.data(), results.size());
        // The limits are tighter than the 1 that passes: at an expected value of 0 a feature may
        // differ by 0.25 * 1e-4 = 2.5e-5 and a result by 1e-5.
        EXPECT_LE (featureRatio, 0.25);
        EXPECT_LE (resultRatio, 0.1);
        RecordProperty ("worstRatio" + std::to_string (rate), std::to_string (featureRatio) + " " + std::to_string (resultRatio));
    }
}

TEST (LiteNetwork, LayersMatchGoldenTrace)
{
    const auto& payload = goldenPayload();
    lite::Model model;
    ASSERT_TRUE (lite::parsePayload (payload.data(), payload.size(), model));

    lite::Network network;
    network.configure (lite::deriveCounts (model.scalars, 48000, 384));
    const auto& counts = network.getCounts();
    EXPECT_EQ (counts.dilations, (std::array<int, 6> { 1, 2, 3, 5, 8, 12 }));
    EXPECT_EQ (counts.warmUpFrames, 62);

    // The engine's warm-up frame: silence gives all-zero features at t = 0.
    std::array<float, lite::inputSize> silence {};
    std::array<float, lite::resultSize> result {};
    // This frame moves the network's state on and takes number 0, which is why the golden hops
    // below run from 1.
    network.forward (model, silence.data(), result.data(), 0);

    const auto features = Golden::floats ("lite_48000_features.f32");
    const auto trace = Golden::floats ("lite_48000_trace.f32");
    // 384 + 128 for the input, 6 * 128 for the blocks, 2 * 128 for the LSTMs and 25 for the
    // output; the segments below cover these without gaps.
    constexpr size_t traceFloats = 1561;
    const size_t hops = features.size() / lite::inputSize;
    ASSERT_EQ (trace.size(), hops * traceFloats);

    struct Segment
    {
        const char* name;
        size_t offset, size;
    };
    static constexpr Segment segments[] = { { "input LayerNorm", 0, 384 }, { "input dense", 384, 128 }, { "block 1", 512, 128 }, { "block 2", 640, 128 }, { "block 3", 768, 128 }, { "block 4", 896, 128 }, { "block 5", 1024, 128 }, { "block 6", 1152, 128 }, { "LSTM 1", 1280, 128 }, { "LSTM 2", 1408, 128 }, { "output dense", 1536, 25 } };

    std::array<double, std::size (segments)> worst {};
    for (size_t hop = 0; hop < hops; ++hop)
    {
        Tap tap;
        // Hops must run in order and once each, since the LSTMs and the dilated blocks carry state
        // from frame to frame.
        network.forward (model, features.data() + hop * lite::inputSize, result.data(), hop + 1, &tap);
        ASSERT_EQ (tap.values.size(), traceFloats);
        ASSERT_EQ (tap.layersSeen.size(), (size_t) lite::LayerTap::numLayers);

        for (size_t s = 0; s < std::size (segments); ++s)
        {
            const auto* expected = trace.data() + hop * traceFloats + segments[s].offset;
            worst[s] = std::max (worst[s], toleranceRatio (tap.values.data() + segments[s].offset, expected, segments[s].size));
        }
    }

    for (size_t s = 0; s < std::size (segments); ++s)
        EXPECT_LE (worst[s], 0.1) << segments[s].name;
    RecordProperty ("worstRatio", std::to_string (*std::max_element (worst.begin(), worst.end())));
}

TEST (LiteNetwork, WarmUpFadesResultsIn)
{
    const auto& payload = goldenPayload();
    lite::Model model;
    ASSERT_TRUE (lite::parsePayload (payload.data(), payload.size(), model));

    auto counts = lite::deriveCounts (model.scalars, 48000, 384);
    ASSERT_EQ (counts.warmUpFrames, 62);
    // Both networks see the same frames but keep their own state, so they differ only in the fade.
    // Agreement through frame 69 also shows that the fade does not feed back into later frames.
    lite::Network faded, unfaded;
    faded.configure (counts);
    counts.warmUpFrames = 0;
    unfaded.configure (counts);

    const auto features = Golden::floats ("lite_48000_features.f32");
    const size_t hops = features.size() / lite::inputSize;
    bool sawNonZero = false;

    for (std::uint64_t t = 0; t < 70; ++t)
    {
        const auto* input = features.data() + (t % hops) * lite::inputSize;
        std::array<float, lite::resultSize> a {}, b {};
        faded.forward (model, input, a.data(), t);
        unfaded.forward (model, input, b.data(), t);

        const float sine = std::sin ((float) t * 1.5707964f / 62.0f);
        // The sine runs through a quarter period: t = 31 gives 0.7071 squared = 0.5, and t = 62
        // would give 1, so there is no step where the fade ends.
        const float factor = t < 62 ? sine * sine : 1.0f;
        for (size_t k = 0; k < a.size(); ++k)
        {
            if (t == 0)
                EXPECT_EQ (a[k], 0.0f);
            EXPECT_FLOAT_EQ (a[k], factor * b[k]) << "t " << t << " k " << k;
            sawNonZero = sawNonZero || b[k] != 0.0f;
        }
    }
    // Guards against a pass on zeros alone, as 0 equals any factor times 0.
    EXPECT_TRUE (sawNonZero);

    // Without a fade length (s14 = 0) the first frame is not faded at all.
    auto noFade = goldenPayload();
    putF32 (noFade, scalarOffset (14), 0.0f);
    lite::Model noFadeModel;
    ASSERT_TRUE (lite::parsePayload (noFade.data(), noFade.size(), noFadeModel));
    EXPECT_EQ (lite::deriveCounts (noFadeModel.scalars, 48000, 384).warmUpFrames, 0);
}

TEST (LiteNetwork, ForwardAllocatesNothing)
{
    if (! AllocationTrap::available())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    const auto& payload = goldenPayload();
    QLiteDereverbEngine engine; // inline analysis: the network runs on this thread
    ASSERT_TRUE (engine.loadModel (payload.data(), payload.size()));
    ASSERT_TRUE (engine.prepare (48000.0, 512));

    std::vector<float> block (4000);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = 0.3f * std::sin (0.05f * (float) i);

    // Armed only after the load, prepare and the buffer, which may allocate. disarm runs before
    // the comparison below, so the test framework's own allocations do not count.
    AllocationTrap::arm();
    for (int i = 0; i < 4; ++i)
        engine.process (block.data(), (int) block.size());
    EXPECT_EQ (AllocationTrap::disarm(), 0);
    // Shows that the analysis ran: 16000 samples hold 41 whole hops of 384.
    EXPECT_GT (engine.getFrameCounter(), 40u);
}

TEST (LiteNetwork, HugeSpansAreBoundedWhenARowIsSelected)
{
    // Finite spans pass the load checks however long they are; the histories they size stay bounded.
    auto payload = goldenPayload();
    // 3.0e38 is just under the float limit of about 3.4e38. Taken as milliseconds it is some 1e37
    // hops, far more than an int can hold, so only a bound gives a usable count. s5 feeds dilation
    // 5 and s8 mean length 2.
    putF32 (payload, scalarOffset (5), 3.0e38f);
    putF32 (payload, scalarOffset (8), 3.0e38f);

    QLiteDereverbEngine engine;
    ASSERT_TRUE (engine.loadModel (payload.data(), payload.size()));
    ASSERT_TRUE (engine.prepare (96000.0, 512));
    EXPECT_EQ (engine.getDerivedCounts().dilations[5], lite::maxDilationFrames);
    EXPECT_EQ (engine.getDerivedCounts().meanLengths[2], lite::maxMeanFrames);

    std::vector<float> block (4096, 0.1f);
    engine.process (block.data(), (int) block.size());
    for (float v : block)
        ASSERT_TRUE (std::isfinite (v));
}

//==============================================================================
TEST (LiteNetwork, PayloadAtAFourMillisecondHop)
{
    // The hop is a field of the payload: at 4 ms every row runs at twice as many frames a second, and the
    // counts given in milliseconds (block spans, running means, warm-up) double in frames.
    const auto payload = Golden::liteAtHop (4.0f);
    lite::Model model;
    ASSERT_TRUE (lite::parsePayload (payload.data(), payload.size(), model));
    const auto counts = lite::deriveCounts (model.scalars, 48000, 192);
    const auto eight = lite::deriveCounts (model.scalars, 48000, 384);
    for (size_t i = 0; i < counts.dilations.size(); ++i)
        EXPECT_EQ (counts.dilations[i], 2 * eight.dilations[i]) << "block " << i;
    for (size_t j = 0; j < counts.meanLengths.size(); ++j)
        EXPECT_EQ (counts.meanLengths[j], 2 * eight.meanLengths[j]) << "mean " << j;
    // Not twice the 62 frames of the 8 ms hop, because each count is made whole by itself.
    EXPECT_EQ (counts.warmUpFrames, 125);

    QLiteDereverbEngine engine;
    ASSERT_TRUE (engine.loadModel (payload.data(), payload.size()));
    // 44100 * 0.004 = 176.4 becomes 176. The window stays at 32 ms, so N is 1411 (from 1411.2),
    // 1536 and 3072.
    for (auto [rate, hop] : { std::pair { 44100, 176 }, std::pair { 48000, 192 }, std::pair { 96000, 384 } })
    {
        ASSERT_TRUE (engine.prepare ((double) rate, 512)) << rate;
        EXPECT_EQ (engine.getHopLength(), hop) << rate;
        EXPECT_EQ (engine.getFrameLength(), (int) std::nearbyint (0.032 * rate)) << rate;
    }

    // s12 alone, with the rows still at 8 ms, is refused.
    auto mixed = goldenPayload();
    putF32 (mixed, scalarOffset (12), 4.0f);
    EXPECT_FALSE (loads (mixed));
}

TEST (LiteNetwork, PayloadRules)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    // One case is one patch of a fresh golden payload and the expected answer. Many values sit
    // right at a limit: s9 loads at 60 and fails at 60.0001. s17 may exceed half the lowest rate,
    // 32000 / 2, by 0.01: 16000.01f is stored as about 16000.0098 and passes, 16000.02f as about
    // 16000.0195 and fails. NaN in some weights is expected to load, so a finite value is not
    // demanded of every float.
    struct Case
    {
        std::string name;
        std::function<void (Bytes&)> patch;
        bool accepted;
    };

    // clang-format off
    std::vector<Case> cases {
        { "golden payload", [] (Bytes&) {}, true },
        { "59 bytes", [] (Bytes& b) { b.resize (59); }, false },
        { "magic 8th byte not zero", [] (Bytes& b) { b[7] = 1; }, false },
        { "magic first byte", [] (Bytes& b) { b[0] = 'n'; }, false },
        { "version 3", [] (Bytes& b) { putU32 (b, 8, 3); }, false },
        { "R = 0", [] (Bytes& b) { putU32 (b, 16, 0); }, false },
        { "R = 17", [] (Bytes& b) { putU32 (b, 16, 17); }, false },
        { "R = 16", [] (Bytes& b) { b = withCopiesOfFirstRow (11); }, true },
        { "rate 31999", [] (Bytes& b) { putU32 (b, rowOffset (0), 31999); }, false },
        { "rate 192001", [] (Bytes& b) { putU32 (b, rowOffset (4), 192001); }, false },
        { "N 3073", [] (Bytes& b) { putU32 (b, rowOffset (4) + 4, 3073); }, false },
        { "H = N", [] (Bytes& b) { putU32 (b, rowOffset (0) + 8, 1024); }, false },
        { "H = 0", [] (Bytes& b) { putU32 (b, rowOffset (0) + 8, 0); }, false },
        { "K 1538", [] (Bytes& b) { putU32 (b, rowOffset (4) + 12, 1538); }, false },
        { "K = N/2 + 2", [] (Bytes& b) { putU32 (b, rowOffset (0) + 12, 514); }, false },
        { "N not from s13", [] (Bytes& b) { putU32 (b, rowOffset (2) + 4, 1535); }, false },
        { "H not from s12", [] (Bytes& b) { putU32 (b, rowOffset (2) + 8, 383); }, false },
        { "K not from s15", [] (Bytes& b) { putU32 (b, rowOffset (2) + 12, 512); }, false },
        { "no 48000 Hz row", [] (Bytes& b) { putU32 (b, rowOffset (2), 47990); }, false },
        { "s9 = 60", [] (Bytes& b) { putF32 (b, scalarOffset (9), 60.0f); }, true },
        { "s9 = 60.0001", [] (Bytes& b) { putF32 (b, scalarOffset (9), 60.0001f); }, false },
        { "s9 = 0", [] (Bytes& b) { putF32 (b, scalarOffset (9), 0.0f); }, false },
        { "s10 infinite", [=] (Bytes& b) { putF32 (b, scalarOffset (10), inf); }, false },
        { "s11 = 0", [] (Bytes& b) { putF32 (b, scalarOffset (11), 0.0f); }, false },
        { "s11 = 0.01", [] (Bytes& b) { putF32 (b, scalarOffset (11), 0.01f); }, true },
        { "s13 = s12", [] (Bytes& b) { putF32 (b, scalarOffset (13), 8.0f); }, false },
        { "s14 = 0", [] (Bytes& b) { putF32 (b, scalarOffset (14), 0.0f); }, true },
        { "s14 < 0", [] (Bytes& b) { putF32 (b, scalarOffset (14), -1.0f); }, false },
        { "s16 NaN", [=] (Bytes& b) { putF32 (b, scalarOffset (16), nan); }, false },
        { "s17 = s16", [] (Bytes& b) { putF32 (b, scalarOffset (17), 60.0f); }, false },
        { "s17 above rate/2", [] (Bytes& b) { putF32 (b, scalarOffset (17), 16000.02f); }, false },
        { "s17 at rate/2 + 0.01", [] (Bytes& b) { putF32 (b, scalarOffset (17), 16000.01f); }, true },
        { "block span 0", [] (Bytes& b) { putF32 (b, scalarOffset (3), 0.0f); }, false },
        { "mean duration infinite", [=] (Bytes& b) { putF32 (b, scalarOffset (8), inf); }, false },
        { "one byte more", [] (Bytes& b) { b.push_back (0); }, false },
        { "one byte less", [] (Bytes& b) { b.pop_back(); }, false },
        { "T one float more, floats left over",
          [] (Bytes& b)
          {
              // T and the byte length grow together, so they still agree and what is left over is
              // a float that no table uses. The next case shrinks both in the same way.
              putU32 (b, 12, getU32 (b, 12) + 1);
              b.insert (b.end(), 4, 0);
          },
          false },
        { "T one float less, last table short",
          [] (Bytes& b)
          {
              putU32 (b, 12, getU32 (b, 12) - 1);
              b.resize (b.size() - 4);
          },
          false },
        { "NaN in output bias", [=] (Bytes& b) { putF32 (b, tensorOffset (outputBias + 24), nan); }, false },
        { "infinity in input LayerNorm gain", [=] (Bytes& b) { putF32 (b, tensorOffset (0), inf); }, false },
        { "NaN in a window", [=] (Bytes& b) { putF32 (b, b.size() - 4 * 121, nan); }, false },
        { "NaN in the last biquad", [=] (Bytes& b) { putF32 (b, b.size() - 4, nan); }, false },
        { "NaN in block pointwise weights", [=] (Bytes& b) { putF32 (b, tensorOffset (firstPointwise + 5), nan); }, true },
        { "NaN in LSTM 2 weights", [=] (Bytes& b) { putF32 (b, tensorOffset (secondLstm + 7), nan); }, true },
    };
    // clang-format on

    static constexpr const char* structural[] = { "feature bands", "input size", "width", "LSTM layers", "blocks", "output bands", "result size", "taps" };
    // The eight fields follow each other from byte 20 to byte 51. i is captured by value because
    // the patch runs after this loop has ended.
    for (size_t i = 0; i < std::size (structural); ++i)
        cases.push_back ({ std::string ("structural field ") + structural[i],
                           [i] (Bytes& b)
                           { putU32 (b, 20 + 4 * i, getU32 (b, 20 + 4 * i) + 1); },
                           false });

    for (const auto& c : cases)
    {
        auto payload = goldenPayload();
        c.patch (payload);
        EXPECT_EQ (loads (payload), c.accepted) << c.name;
    }

    // A payload that parses but lacks 48000 Hz is refused by the load, not by the parser.
    auto without48k = goldenPayload();
    // A rate of 47990 still fits the row: 0.032 * 47990 = 1535.68 rounds to 1536 and 0.008 * 47990
    // = 383.92 to 384. That leaves the missing 48000 Hz as the reason for the refusal.
    putU32 (without48k, rowOffset (2), 47990);
    lite::Model model;
    EXPECT_TRUE (lite::parsePayload (without48k.data(), without48k.size(), model));

    // The 44100 Hz row carries N 1411, H 353 and K 512.
    QLiteDereverbEngine engine;
    ASSERT_TRUE (engine.loadModel (goldenPayload().data(), goldenPayload().size()));
    ASSERT_TRUE (engine.prepare (44100.0, 512));
    EXPECT_EQ (engine.getFrameLength(), 1411);
    EXPECT_EQ (engine.getHopLength(), 353);
}

TEST (LiteNetwork, TruncatedPayloadsAreRejectedWithoutReadingPastTheEnd)
{
    const auto& full = goldenPayload();
    lite::Model model;
    EXPECT_FALSE (lite::parsePayload (nullptr, 1000, model));

    // Every length up to 400 covers the header, rows and scalars, which end at byte 212, and the
    // first tensor floats. After that the steps are 10012 bytes, a multiple of 4, so these lengths
    // also reach the second check below; size - 1 does not.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 400; ++n)
        lengths.push_back (n);
    for (size_t n = tensorOffset (0) + 4; n < full.size(); n += 4 * 2503)
        lengths.push_back (n);
    lengths.push_back (full.size() - 4);
    lengths.push_back (full.size() - 1);

    for (auto n : lengths)
    {
        // Each prefix in a buffer of its own size, so that any read past the end is a real overrun.
        Bytes prefix (full.begin(), full.begin() + (long) n);
        EXPECT_FALSE (lite::parsePayload (prefix.data(), prefix.size(), model)) << n;
        // A refused parse must leave no weights set, even though the same model is passed in each
        // time.
        EXPECT_EQ (model.weights, nullptr);

        // With T matching the shorter length, the tensor reads themselves run out of bytes.
        if (n > tensorOffset (0) && (n - tensorOffset (0)) % 4 == 0)
        {
            // At n = 216 one float is left and T becomes 1. T and the length then agree, and the
            // parser has to notice the shortage itself.
            putU32 (prefix, 12, (std::uint32_t) ((n - tensorOffset (0)) / 4));
            EXPECT_FALSE (lite::parsePayload (prefix.data(), prefix.size(), model)) << n;
        }
    }
}
