// What a device may deliver besides audio: NaN, infinities and absurdly large samples must never leave an
// engine producing anything but finite output, and the engine must be back to normal soon after.

#include "EngineTestSupport.h"
#include "model/GoldenFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace pse;

namespace
{
constexpr double rate = 48000.0;

/** A gliding harmonic voice with syllable envelopes and a little noise. */
std::vector<float> speechLike (int numSamples)
{
    std::vector<float> out ((size_t) numSamples);
    double phase = 0.0;
    std::uint32_t noise = 12345;
    for (int i = 0; i < numSamples; ++i)
    {
        const double t = i / rate;
        phase += 2.0 * M_PI * (140.0 + 40.0 * std::sin (2.0 * M_PI * 0.7 * t)) / rate;
        double v = 0.0;
        for (int h = 1; h <= 12; ++h)
            v += std::sin (h * phase) / h;
        const double envelope = std::pow (std::max (0.0, std::sin (2.0 * M_PI * 3.1 * t)), 2.0);
        noise = noise * 1664525u + 1013904223u;
        out[(size_t) i] = (float) (0.2 * envelope * v + 0.002 * ((noise >> 8) / 16777216.0 - 0.5));
    }
    return out;
}

std::unique_ptr<QMDereverbEngine> makeGoldenEngine (const std::string& net, bool worker)
{
    std::unique_ptr<QMDereverbEngine> engine;
    if (net == "lite")
        engine = std::make_unique<QLiteDereverbEngine>();
    else
        engine = std::make_unique<QFullDereverbEngine>();

    engine->useWorkerThread = worker;
    const auto payload = qmtest::Golden::payload (net);
    if (! engine->loadModel (payload.data(), payload.size()) || ! engine->prepare (rate, 64))
        return nullptr;
    return engine;
}

void processIn64 (QMDereverbEngine& engine, std::vector<float>& samples)
{
    for (size_t pos = 0; pos < samples.size(); pos += 64)
        engine.process (samples.data() + pos, (int) std::min<size_t> (64, samples.size() - pos));
}

double rms (const float* x, size_t n)
{
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum += (double) x[i] * x[i];
    return std::sqrt (sum / (double) n);
}
} // namespace

TEST (Robustness, BadInputNeverPoisonsAnEngine)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* name;
        float values[3]; // cycled through the burst
        bool sameAsSilence; // bad samples must give exactly the output of silence in their place
    };
    const Case cases[] = {
        { "NaN", { nan, -nan, nan }, true },
        { "infinities", { inf, -inf, inf }, true },
        { "non-finite amid audio", { nan, inf, 0.5f }, true },
        { "huge finite", { 3.0e38f, -1.0e30f, 1.0e6f }, false },
    };

    const int total = (int) (2.3 * rate);
    const int burstStart = (int) (0.4 * rate) + 17;
    const int burstEnd = burstStart + (int) (0.15 * rate);
    const int stray[] = { 4000, burstEnd + 2000 }; // single bad samples before and after the burst
    const auto clean = speechLike (total);

    for (const char* net : { "lite", "full" })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (net) + ", " + c.name);

            // The input, and what the device should have delivered: silence where the bad samples are.
            auto input = clean;
            auto silenced = clean;
            for (int i = burstStart; i < burstEnd; ++i)
            {
                if (i % 7 != 0)
                {
                    const auto v = c.values[i % 3];
                    input[(size_t) i] = v;
                    silenced[(size_t) i] = std::abs (v) <= 1.0f ? v : 0.0f;
                }
            }
            for (int i : stray)
            {
                input[(size_t) i] = c.values[0];
                silenced[(size_t) i] = 0.0f;
            }

            auto reference = makeGoldenEngine (net, false);
            auto engine = makeGoldenEngine (net, false);
            ASSERT_TRUE (reference != nullptr && engine != nullptr);
            processIn64 (*reference, silenced);
            auto output = input;
            processIn64 (*engine, output);

            // Finite throughout, and bounded: samples are held at 1000 and the filters' gains are limited.
            float largest = 0.0f;
            for (auto v : output)
                largest = std::isfinite (v) ? std::max (largest, std::abs (v)) : std::numeric_limits<float>::infinity();
            EXPECT_LT (largest, 1.0e6f);

            if (c.sameAsSilence)
            {
                EXPECT_EQ (output, silenced);
                continue;
            }

            // One second after the burst and the last stray sample, the output is back to normal.
            const auto from = (size_t) stray[1] + (size_t) rate;
            const auto n = output.size() - from;
            std::vector<float> difference (n);
            for (size_t i = 0; i < n; ++i)
                difference[i] = output[from + i] - silenced[from + i];
            const auto error = rms (difference.data(), n) / rms (silenced.data() + from, n);
            EXPECT_LT (error, 0.02) << "relative RMS difference " << error << ", largest output " << largest;
        }
    }
}

TEST (Robustness, WorkerPathStaysFiniteThroughBadInput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const char* net : { "lite", "full" })
    {
        auto engine = makeGoldenEngine (net, true);
        ASSERT_NE (engine, nullptr) << net;
        auto input = speechLike ((int) rate);
        for (size_t i = 10000; i < 20000; i += 3)
            input[i] = (i % 2 == 0) ? nan : std::numeric_limits<float>::infinity();
        processIn64 (*engine, input);
        EXPECT_TRUE (std::all_of (input.begin(), input.end(), [] (float v)
                                  { return std::isfinite (v); }))
            << net;
    }
}

TEST (Robustness, NonFiniteResultsBecomeNeutral)
{
    // An analyser standing in for a network that went wrong: NaN results for a while, then finite ones.
    QLiteDereverbEngine engine;
    engine.useWorkerThread = false;
    ASSERT_TRUE (engine.loadRowsForTesting (qmtest::makeLiteRows ({ 48000 }), qmtest::makeLiteScalars()));
    qmtest::ScriptedAnalyser analyser (lite::resultSize);
    analyser.result.assign ((size_t) lite::resultSize, std::numeric_limits<float>::quiet_NaN());
    engine.setFrameAnalyser (&analyser);
    ASSERT_TRUE (engine.prepare (rate, 64));

    auto input = speechLike ((int) (0.5 * rate));
    auto output = input;
    processIn64 (engine, output);
    EXPECT_GT (engine.getNonFiniteResults(), 0u);
    // The neutral result takes nothing away: the output is the input.
    EXPECT_EQ (output, input);

    analyser.result.assign ((size_t) lite::resultSize, 0.3f);
    output = input;
    processIn64 (engine, output);
    EXPECT_TRUE (std::all_of (output.begin(), output.end(), [] (float v)
                              { return std::isfinite (v); }));
    EXPECT_NE (output, input);
}
