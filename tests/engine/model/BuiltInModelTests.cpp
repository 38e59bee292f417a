// The models built into the engine: their container sizes, loading at every supported rate, and a
// render of a reverberant speech fixture.
#include "full/QFullDereverbEngine.h"
#include "lite/QLiteDereverbEngine.h"
#include "QMEngineFactory.h"
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace
{
constexpr double rates[] = { 32000.0, 44100.0, 48000.0, 88200.0, 96000.0 };

std::vector<float> readS16 (const std::string& name)
{
    std::ifstream in (std::string (QM_FIXTURE_DIR) + "/dereverb/" + name, std::ios::binary);
    std::vector<float> out;
    unsigned char b[2];
    while (in.read ((char*) b, 2))
        out.push_back ((float) (std::int16_t) (b[0] | (b[1] << 8)) / 32768.0f);
    return out;
}

/** Scale-invariant signal-to-distortion ratio of est against ref, in dB. */
double siSdr (const std::vector<float>& est, const std::vector<float>& ref)
{
    double meanE = 0, meanR = 0;
    for (size_t i = 0; i < ref.size(); ++i)
    {
        meanE += est[i];
        meanR += ref[i];
    }
    meanE /= (double) ref.size();
    meanR /= (double) ref.size();
    double dot = 0, rr = 0;
    for (size_t i = 0; i < ref.size(); ++i)
    {
        dot += (est[i] - meanE) * (ref[i] - meanR);
        rr += (ref[i] - meanR) * (ref[i] - meanR);
    }
    const double alpha = dot / rr;
    double target = 0, noise = 0;
    for (size_t i = 0; i < ref.size(); ++i)
    {
        const double t = alpha * (ref[i] - meanR);
        const double e = (est[i] - meanE) - t;
        target += t * t;
        noise += e * e;
    }
    return 10.0 * std::log10 (target / noise);
}

std::vector<float> render (pse::QMModelKind model, const std::vector<float>& input)
{
    auto engine = pse::createEngine (model);
    // Analysis on this thread with the worker's timing (a frame's result reaches the filters at the next
    // hop boundary), so the figure does not depend on scheduling.
    engine->useWorkerThread = false;
    engine->setInlineTiming (pse::QMInlineTiming::nextBoundary);
    EXPECT_TRUE (pse::loadEngineModel (model, *engine));
    EXPECT_TRUE (engine->prepare (48000.0, 256));
    std::vector<float> out (input);
    for (size_t i = 0; i < out.size(); i += 256)
        engine->process (out.data() + i, (int) std::min<size_t> (256, out.size() - i));
    return out;
}
} // namespace

TEST (BuiltInModels, ContainersHaveTheExpectedSizes)
{
    EXPECT_EQ (pse::getEmbeddedContainer (pse::QMModelKind::lite).size, 2779148u);
    EXPECT_EQ (pse::getEmbeddedContainer (pse::QMModelKind::full).size, 3343732u);
    EXPECT_NE (pse::getEmbeddedContainer (pse::QMModelKind::lite).data, nullptr);
    EXPECT_NE (pse::getEmbeddedContainer (pse::QMModelKind::full).data, nullptr);
}

TEST (BuiltInModels, EachModelLoadsAndPreparesAtEveryRate)
{
    for (const auto model : { pse::QMModelKind::lite, pse::QMModelKind::full })
    {
        auto engine = pse::createEngine (model);
        engine->useWorkerThread = false;
        ASSERT_TRUE (pse::loadEngineModel (model, *engine)) << pse::getModelName (model);
        ASSERT_TRUE (engine->isModelLoaded());
        for (const double rate : rates)
        {
            SCOPED_TRACE (std::string (pse::getModelName (model)) + " at " + std::to_string (rate));
            EXPECT_TRUE (engine->supportsSampleRate (rate));
            ASSERT_TRUE (engine->prepare (rate, 512));
            // A second of a decaying tone: the output stays finite and bounded.
            std::vector<float> block (512);
            double peak = 0;
            for (int b = 0; b < (int) rate / 512; ++b)
            {
                for (int i = 0; i < 512; ++i)
                    block[(size_t) i] = 0.3f * (float) std::sin (0.05 * (b * 512 + i)) * (float) std::exp (-0.0001 * i);
                engine->process (block.data(), 512);
                for (const float v : block)
                {
                    ASSERT_TRUE (std::isfinite (v));
                    peak = std::max (peak, (double) std::abs (v));
                }
            }
            EXPECT_LT (peak, 2.0);
        }
    }
}

// Real speech through a simulated room (T60 0.6 s, 1.5 m, SNR 35 dB): each built-in model must bring the
// fixture at least this close to its dry target, in dB of SI-SDR gained (a wrong row table, a broken filter
// bank or a collapsed network falls far below). Lite gains about 0.67 dB here and Full about 0.59 dB (on
// average over the reverberant validation clips: Lite +1.5 dB, Full +1.0 dB).
TEST (BuiltInModels, RoomFixtureComesOutCloserToItsTarget)
{
    const auto input = readS16 ("room_48000_input.s16");
    const auto target = readS16 ("room_48000_target.s16");
    ASSERT_EQ (input.size(), 240000u);
    ASSERT_EQ (target.size(), input.size());
    const double before = siSdr (input, target);

    struct Case
    {
        pse::QMModelKind model;
        double minimumGainDb;
    };
    for (const auto& c : { Case { pse::QMModelKind::lite, 0.3 }, Case { pse::QMModelKind::full, 0.35 } })
    {
        const double after = siSdr (render (c.model, input), target);
        EXPECT_GE (after - before, c.minimumGainDb) << pse::getModelName (c.model) << ": " << before << " dB -> " << after << " dB";
    }
}

// Every engine of one model kind uses one decoded copy of the built-in weights, so a second Full engine
// costs only its own state (recurrent states, temporal histories, queue), not another copy of the model.
TEST (BuiltInModels, EnginesOfOneKindShareOneDecodedModel)
{
    if (! qmtest::HeapMeter::available())
        GTEST_SKIP() << "the heap meter needs the plain allocator";

    // The model alone, decoded while no engine holds it, then released again.
    qmtest::HeapMeter::start();
    auto probe = pse::getBuiltInModel (pse::QMModelKind::full);
    const auto modelBytes = qmtest::HeapMeter::stop();
    probe.reset();
    EXPECT_GT (modelBytes, 3'000'000); // 752,033 network floats and the rows' tables

    const auto startEngine = []
    {
        qmtest::HeapMeter::start();
        auto engine = pse::createEngine (pse::QMModelKind::full);
        engine->useWorkerThread = false;
        EXPECT_TRUE (pse::loadEngineModel (pse::QMModelKind::full, *engine));
        EXPECT_TRUE (engine->prepare (48000.0, 256));
        const auto bytes = qmtest::HeapMeter::stop();
        return std::make_pair (std::move (engine), bytes);
    };

    long long firstBytes = 0, secondBytes = 0;
    {
        const auto first = startEngine();
        const auto second = startEngine();
        firstBytes = first.second;
        secondBytes = second.second;
    }
    std::cout << "first Full engine " << firstBytes << " bytes, second " << secondBytes << " bytes, model "
              << modelBytes << " bytes\n";

    // The second engine decodes nothing: beyond the per-instance state that the first one holds too, it
    // adds less than a tenth of the model's size.
    EXPECT_LT (secondBytes - (firstBytes - modelBytes), modelBytes / 10);

    // The built-in Full network leaves the temporal blocks of its three widest stages at zero; the
    // engines keep no history for them (4.1 MB each), which brings a second engine under a quarter of
    // the first.
    EXPECT_LT (secondBytes, firstBytes / 4);

    // With its last user gone the model is released, and the next engine decodes it again.
    const auto third = startEngine();
    EXPECT_GT (third.second, secondBytes + modelBytes * 9 / 10);
}

TEST (BuiltInModels, AnEngineRefusesAModelOfTheOtherKind)
{
    const auto liteDecoded = pse::getBuiltInModel (pse::QMModelKind::lite);
    const auto fullDecoded = pse::getBuiltInModel (pse::QMModelKind::full);
    ASSERT_NE (liteDecoded, nullptr);
    ASSERT_NE (fullDecoded, nullptr);

    struct Case
    {
        pse::QMModelKind engine;
        pse::QMSharedModel model;
        bool accepted;
    };
    for (const auto& c : { Case { pse::QMModelKind::lite, liteDecoded, true }, Case { pse::QMModelKind::lite, fullDecoded, false },
                           Case { pse::QMModelKind::full, fullDecoded, true }, Case { pse::QMModelKind::full, liteDecoded, false },
                           Case { pse::QMModelKind::full, nullptr, false } })
    {
        auto engine = pse::createEngine (c.engine);
        engine->useWorkerThread = false;
        EXPECT_EQ (engine->useModel (c.model), c.accepted);
        EXPECT_EQ (engine->isModelLoaded(), c.accepted);
        EXPECT_EQ (engine->prepare (48000.0, 256), c.accepted);
    }
}
