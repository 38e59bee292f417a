// quillmar-render's speed on ten minutes of mono audio, whole files in and out as the tool runs them:
//   render/<model>/<rate>  x_realtime: seconds of audio rendered per CPU second (the renderer runs on one
//                          thread; CPU time, because this machine is shared). At 16 kHz, which the
//                          models do not run at, the file is converted to 32 kHz and back;
//                          resample_share is how much longer that render takes than the same length
//                          at 32 kHz, rendered just before (the goal for Lite: under 0.10).
// The built-in models are used when the build has them, else the golden payloads (random weights, real
// sizes). Run: build/bench/render_bench  (Release build; not part of the test suite)
#include "QMEngineFactory.h"
#include "QMRender.h"
#include "QMRenderFormats.h"
#include "QMResampler.h"
#include "engine/model/GoldenFixtures.h"
#include "platform/QMPlatform.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <random>

namespace
{
constexpr double minutes = 10.0;

juce::File folder()
{
    static const auto f = []
    {
        auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quillmar-render-bench");
        dir.createDirectory();
        return dir;
    }();
    return f;
}

/** A speech-like signal: a gliding harmonic voice with syllable envelopes and a little noise. */
std::vector<float> makeVoice (double rate)
{
    std::vector<float> x ((size_t) (rate * minutes * 60));
    std::mt19937 gen (3);
    std::normal_distribution<float> noise (0.0f, 0.002f);
    double phase = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double t = (double) i / rate;
        phase += 2 * M_PI * (140.0 + 40.0 * std::sin (2 * M_PI * 0.7 * t)) / rate;
        double v = 0;
        for (int h = 1; h <= 12 && h * 180.0 < rate / 2; ++h)
            v += std::sin (h * phase) / h;
        x[i] = (float) (0.2 * std::pow (std::max (0.0, std::sin (2 * M_PI * 3.1 * t)), 2.0) * v) + noise (gen);
    }
    return x;
}

const std::vector<float>& voice (int rate)
{
    static std::map<int, std::vector<float>> made;
    auto& x = made[rate];
    if (x.empty())
        x = makeVoice (rate);
    return x;
}

/** The ten-minute input at a rate, written once per run. */
std::string inputFile (int rate)
{
    const auto file = folder().getChildFile ("voice-" + juce::String (rate) + ".wav");
    if (! file.existsAsFile())
    {
        const auto& x = voice (rate);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate, 1, 32, {}, 0));
        const float* channels[] = { x.data() };
        writer->writeFromFloatArrays (channels, 1, (int) x.size());
    }
    return file.getFullPathName().toStdString();
}

void render (benchmark::State& state, const char* net)
{
    const int rate = (int) state.range (0);
    qm::render::Options options;
    options.model = std::string (net) == "lite" ? pse::liteModel : pse::fullModel;
    if (pse::getEmbeddedContainer (pse::modelKind (options.model)).size == 0)
    {
        options.payloadFile = folder().getChildFile (juce::String (net) + ".payload").getFullPathName().toStdString();
        const auto payload = qmtest::Golden::payload (net);
        juce::File (options.payloadFile).replaceWithData (payload.data(), payload.size());
    }
    options.input = inputFile (rate);
    options.output = folder().getChildFile ("out.wav").getFullPathName().toStdString();

    double renderSeconds = 0;
    for (auto _ : state)
    {
        std::string summary, error;
        const auto start = qm::platform::getProcessCpuSeconds();
        if (qm::render::renderFile (options, summary, error) != qm::render::success)
        {
            state.SkipWithError (error.c_str());
            return;
        }
        renderSeconds += qm::platform::getProcessCpuSeconds() - start;
    }
    const auto perIteration = renderSeconds / (double) state.iterations();
    state.counters["x_realtime"] = minutes * 60 / perIteration;

    // The render at the engine's own rate, for the conversion's share at 16 kHz.
    static std::map<std::string, double> at32k;
    if (rate == 32000)
        at32k[net] = perIteration;
    else if (rate == 16000 && at32k.count (net) > 0)
        state.counters["resample_share"] = perIteration / at32k[net] - 1.0;
}
} // namespace

BENCHMARK_CAPTURE (render, lite, "lite")->Arg (48000)->Arg (32000)->Arg (16000)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE (render, full, "full")->Arg (48000)->Arg (32000)->Arg (16000)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
