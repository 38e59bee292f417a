// quillmar-render's speed on ten minutes of mono audio, whole files in and out as the tool runs them:
//   render/<model>/<rate>  x_realtime: seconds of audio rendered per CPU second (the renderer runs on one
//                          thread; CPU time, because this machine is shared). At 16 kHz, which the
//                          models do not run at, the file is converted to 32 kHz and back;
//                          resample_share is how much longer that render takes than the same length
//                          at 32 kHz, rendered just before (the goal for Lite: under 0.10).
//                          peak_rss_mb: the process's peak resident memory so far, in MB.
// The built-in models are used when the build has them, else the golden payloads (random weights, real
// sizes). Run: build/bench/render_bench  (Release build; not part of the test suite)
#include "QMEngineFactory.h"
#include "QMRender.h"
#include "QMRenderFormats.h"
#include "QMResampler.h"
#include "engine/model/GoldenFixtures.h"
#include "platform/QMPlatform.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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

/** The ten-minute input at a rate, written once per run in pieces (so that the benchmark's own memory
    stays out of the peak it reports): a speech-like signal, a gliding harmonic voice with syllable
    envelopes and a little noise. */
std::string inputFile (int rate)
{
    const auto file = folder().getChildFile ("voice-" + juce::String (rate) + ".wav");
    if (! file.existsAsFile())
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate, 1, 32, {}, 0));
        std::mt19937 gen (3);
        std::normal_distribution<float> noise (0.0f, 0.002f);
        double phase = 0;
        std::vector<float> x (65536);
        const auto frames = (size_t) (rate * minutes * 60);
        for (size_t start = 0; start < frames; start += x.size())
        {
            const auto n = std::min (x.size(), frames - start);
            for (size_t j = 0; j < n; ++j)
            {
                const double t = (double) (start + j) / rate;
                phase += 2 * M_PI * (140.0 + 40.0 * std::sin (2 * M_PI * 0.7 * t)) / rate;
                double v = 0;
                for (int h = 1; h <= 12 && h * 180.0 < rate / 2; ++h)
                    v += std::sin (h * phase) / h;
                x[j] = (float) (0.2 * std::pow (std::max (0.0, std::sin (2 * M_PI * 3.1 * t)), 2.0) * v) + noise (gen);
            }
            const float* channels[] = { x.data() };
            writer->writeFromFloatArrays (channels, 1, (int) n);
        }
    }
    return file.getFullPathName().toStdString();
}

void render (benchmark::State& state, const char* net)
{
    const int rate = (int) state.range (0);
    qm::render::Options options;
    options.model = std::string (net) == "lite" ? pse::QMModelKind::lite : pse::QMModelKind::full;
    if (pse::getEmbeddedContainer (options.model).size == 0)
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
    // The process's peak so far, so the largest of the renders before: it stays far below the ten
    // minutes as float (115 MB at 48 kHz) since the renderer streams the file.
    state.counters["peak_rss_mb"] = (double) qm::platform::getPeakResidentBytes() / 1.0e6;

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
