// Speed of the engines at 44.1, 48 and 96 kHz, on the golden test payloads (random weights, real sizes):
//   liteHop/fullHop        CPU time of one hop of analysis (features and network), as the worker runs it
//   liteHopAtLevel/…       the same at 48 kHz with the portable (0), AVX2 (1) or AVX-512 (2) kernels
//   liteFilter/fullFilter  the band filters with a result at every hop; s/sample is CPU time per sample
//   liteAudioThread/…      the audio thread alone, analysis on the worker; s/sample as above
//   liteEngine/fullEngine  one second of audio with analysis inline: CPU time is the share of one core
//   liteShipped/…          the same with the built-in model the application ships (Full's skips the
//                          temporal blocks that are identities; the golden payload's are not)
//   liteContainer/…        the same with the model in the container file that QM_BENCH_LITE_CONTAINER
//                          (QM_BENCH_FULL_CONTAINER) names, e.g. the one shipped before, to set beside
//                          …Shipped in one run; skipped without it
//   liteWorker/fullWorker  two seconds at a real device's pace, analysis on the worker: its idle wake-ups
//   lite4ms…               the Lite rows above with the golden payload at a 4 ms hop (twice the analyses)
//   litePluginBlocks/…     a plugin's audio thread at host blocks of 64 to 2048 samples, at a device's
//                          pace (blocks longer than a hop analysed inline): its longest and mean call
#include "QMEngineFactory.h"
#include "QMSimd.h"
#include "full/QFullDereverbEngine.h"
#include "lite/QLiteDereverbEngine.h"
#include "engine/model/GoldenFixtures.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace
{
/** An engine with the golden payload ("lite", "full", or "lite4ms": Lite at a 4 ms hop), prepared for the
    rate (Hz); its analysis on the worker thread if onWorker, else inline. */
template <class Engine>
std::unique_ptr<Engine> makeEngine (const char* net, int rate, bool onWorker = false)
{
    static const auto lite = qmtest::Golden::payload ("lite");
    static const auto lite4ms = qmtest::Golden::liteAtHop (4.0f);
    static const auto full = qmtest::Golden::payload ("full");
    const std::string name (net);
    const auto& payload = name == "lite" ? lite : name == "lite4ms" ? lite4ms : full;

    auto engine = std::make_unique<Engine>();
    engine->useWorkerThread = onWorker;
    if (! engine->loadModel (payload.data(), payload.size()) || ! engine->prepare (rate, 256))
        return nullptr;
    return engine;
}

std::vector<float> noise (size_t n)
{
    std::mt19937 gen (1);
    std::normal_distribution<float> dist (0.0f, 0.1f);
    std::vector<float> x (n);
    for (auto& v : x)
        v = dist (gen);
    return x;
}

/** Reports "s/sample": CPU seconds per sample (shown with a unit prefix, e.g. 45n = 45 ns). */
void perSample (benchmark::State& state, size_t samplesPerIteration)
{
    state.counters["s/sample"] = benchmark::Counter ((double) samplesPerIteration,
                                                     benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/** One hop of analysis: features and network, as the worker runs it. */
template <class Engine>
void networkHop (benchmark::State& state, const char* net)
{
    const int rate = (int) state.range (0);
    auto engine = makeEngine<Engine> (net, rate);
    if (engine == nullptr)
        return state.SkipWithError ("payload did not load");

    const auto frame = noise ((size_t) engine->getFrameLength());
    std::array<float, Engine::resultSize> result;
    for (auto _ : state)
    {
        engine->analyseFrame (frame.data(), result.data());
        benchmark::DoNotOptimize (result.data());
    }
    state.counters["frame"] = (double) engine->getFrameLength();
    state.counters["hop"] = (double) engine->getHopLength(); // samples: hops per second = rate / hop
}

/** One hop of analysis at 48 kHz with the kernels of one instruction set (0 portable, 1 AVX2, 2 AVX-512;
    skipped where the processor lacks it), the others as networkHop. */
template <class Engine>
void networkHopAtLevel (benchmark::State& state, const char* net)
{
    const auto level = (pse::simd::Level) state.range (0);
    if (level > pse::simd::getBestLevel())
        return state.SkipWithError ("the processor lacks this instruction set");

    pse::simd::setLevel (level);
    auto engine = makeEngine<Engine> (net, 48000);
    const auto frame = noise ((size_t) engine->getFrameLength());
    std::array<float, Engine::resultSize> result;
    for (auto _ : state)
    {
        engine->analyseFrame (frame.data(), result.data());
        benchmark::DoNotOptimize (result.data());
    }
    pse::simd::setVectorPathsEnabled (true); // back to what start-up chose
}

/** The filters as process() drives them: a result at every hop boundary (so the band ramps always run),
    then filterBlock up to the next boundary. */
template <class Engine>
void filterPerSample (benchmark::State& state, const char* net)
{
    auto engine = makeEngine<Engine> (net, (int) state.range (0));
    if (engine == nullptr)
        return state.SkipWithError ("payload did not load");

    std::array<float, Engine::resultSize> result;
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = Engine::resultSize == 25 ? 0.1f * std::sin ((float) i) : -6.0f + 5.0f * std::sin ((float) i);

    const auto input = noise (4096);
    auto x = input;
    const auto hop = (size_t) engine->getHopLength();
    for (auto _ : state)
    {
        x = input;
        for (size_t pos = 0; pos < x.size(); pos += hop)
        {
            engine->applyResult (result.data());
            engine->filterBlock (x.data() + pos, (int) std::min (hop, x.size() - pos));
        }
        benchmark::DoNotOptimize (x.data());
    }
    perSample (state, x.size());
}

/** Each iteration: the input, afresh, through process() in 256-sample blocks. */
void processInBlocks (benchmark::State& state, pse::QMDereverbEngine& engine, const std::vector<float>& input)
{
    auto block = input;
    for (auto _ : state)
    {
        block = input;
        for (size_t pos = 0; pos < block.size(); pos += 256)
            engine.process (block.data() + pos, (int) std::min<size_t> (256, block.size() - pos));
        benchmark::DoNotOptimize (block.data());
    }
}

/** The audio thread alone: process() in 256-sample blocks with the analysis on the worker thread. CPU
    time is the audio thread's own (ring input, hand-over, filters). */
template <class Engine>
void audioThread (benchmark::State& state, const char* net)
{
    const int rate = (int) state.range (0);
    auto engine = makeEngine<Engine> (net, rate, true);
    if (engine == nullptr)
        return state.SkipWithError ("payload did not load");

    const auto input = noise ((size_t) rate / 4);
    processInBlocks (state, *engine, input);
    perSample (state, input.size());
}

/** Everything on one thread (inline analysis): the share of one core the instance needs. */
template <class Engine>
void wholeEngine (benchmark::State& state, const char* net)
{
    const int rate = (int) state.range (0);
    auto engine = makeEngine<Engine> (net, rate);
    if (engine == nullptr)
        return state.SkipWithError ("payload did not load");

    const auto input = noise ((size_t) rate); // one second
    processInBlocks (state, *engine, input);
    // One iteration is one second of audio: CPU time per iteration is the share of one core.
}

/** As wholeEngine, with the built-in model of the kind that the application
    ships, loaded as the application loads it. */
void shippedEngine (benchmark::State& state, pse::QMModelKind model)
{
    const int rate = (int) state.range (0);
    auto engine = pse::createEngine (model);
    engine->useWorkerThread = false;
    if (! pse::loadEngineModel (model, *engine) || ! engine->prepare (rate, 256))
        return state.SkipWithError ("built-in model did not load");

    processInBlocks (state, *engine, noise ((size_t) rate));
}

/** As shippedEngine, with the model of the kind in the container file that the environment variable
    names, loaded as quillmar-render --container loads one; skipped if it is unset. */
void containerEngine (benchmark::State& state, pse::QMModelKind model, const char* variable)
{
    const char* path = std::getenv (variable);
    if (path == nullptr || *path == 0)
        return state.SkipWithError ((std::string (variable) + " names no container").c_str());
    std::ifstream in (path, std::ios::binary);
    const std::vector<char> container ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());

    const int rate = (int) state.range (0);
    auto engine = pse::createEngine (model);
    engine->useWorkerThread = false;
    if (! pse::loadEngineModelFromContainer (container.data(), container.size(), *engine) || ! engine->prepare (rate, 256))
        return state.SkipWithError ((std::string ("the container in ") + path + " did not load").c_str());

    processInBlocks (state, *engine, noise ((size_t) rate));
}

/** The worker as the application runs it: blocks of 256 samples handed to process() at the pace of a
    real device for two seconds, the analysis on the worker thread. Reports how often the idle worker
    woke from its 200 µs sleep per second of audio, and the frames dropped. */
template <class Engine>
void workerWakeUps (benchmark::State& state, const char* net)
{
    const int rate = (int) state.range (0);
    auto engine = makeEngine<Engine> (net, rate, true);
    if (engine == nullptr)
        return state.SkipWithError ("payload did not load");

    constexpr double seconds = 2.0;
    const auto input = noise ((size_t) (rate * seconds));
    auto block = input;
    std::uint64_t wakeUps = 0;
    for (auto _ : state)
    {
        block = input;
        const auto before = engine->getWorkerIdleWakeUps();
        const auto start = std::chrono::steady_clock::now();
        for (size_t pos = 0; pos < block.size(); pos += 256)
        {
            std::this_thread::sleep_until (start + std::chrono::duration<double> ((double) pos / rate));
            engine->process (block.data() + pos, (int) std::min<size_t> (256, block.size() - pos));
        }
        wakeUps += engine->getWorkerIdleWakeUps() - before;
    }
    state.counters["wakeUps/s"] = (double) wakeUps / (seconds * (double) state.iterations());
    state.counters["dropped"] = (double) engine->droppedFrames.load();
}

/** A plugin's audio thread at a host's block size (state.range (0) samples, 48 kHz) with the built-in
    model of the kind: blocks longer than a hop analysed inline, shorter ones on the worker, handed to
    process() at the pace of a real device for four seconds. Reports the longest call (worstBlock_us),
    the 99th percentile (p99Block_us), the mean (meanBlock_us), all wall-clock time, and the longest as a
    share of the block's duration (worstShare_%). On a loaded machine the longest includes preemption. */
void pluginBlocks (benchmark::State& state, pse::QMModelKind model)
{
    constexpr int rate = 48000;
    const int blockSize = (int) state.range (0);
    auto engine = pse::createEngine (model);
    engine->useWorkerThread = true;
    if (! pse::loadEngineModel (model, *engine) || ! engine->prepare (rate, blockSize))
        return state.SkipWithError ("built-in model did not load");
    engine->blockAnalysis = pse::QMBlockAnalysis::inlineWhenLong;

    constexpr double seconds = 4.0;
    const auto input = noise ((size_t) (rate * seconds));
    auto block = input;
    std::vector<double> durations;
    durations.reserve (input.size() / (size_t) blockSize + 1);
    for (auto _ : state)
    {
        block = input;
        const auto start = std::chrono::steady_clock::now();
        for (size_t pos = 0; pos + (size_t) blockSize <= block.size(); pos += (size_t) blockSize)
        {
            std::this_thread::sleep_until (start + std::chrono::duration<double> ((double) pos / rate));
            const auto before = std::chrono::steady_clock::now();
            engine->process (block.data() + pos, blockSize);
            durations.push_back (std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - before).count());
        }
    }
    if (durations.empty())
        return;
    std::sort (durations.begin(), durations.end());
    const double worst = durations.back();
    double total = 0.0;
    for (auto d : durations)
        total += d;
    state.counters["worstBlock_us"] = worst;
    state.counters["p99Block_us"] = durations[(durations.size() * 99) / 100];
    state.counters["meanBlock_us"] = total / (double) durations.size();
    state.counters["worstShare_%"] = 100.0 * worst / (1e6 * blockSize / rate);
}

void liteHop (benchmark::State& s) { networkHop<pse::QLiteDereverbEngine> (s, "lite"); }
void fullHop (benchmark::State& s) { networkHop<pse::QFullDereverbEngine> (s, "full"); }
void liteHopAtLevel (benchmark::State& s) { networkHopAtLevel<pse::QLiteDereverbEngine> (s, "lite"); }
void fullHopAtLevel (benchmark::State& s) { networkHopAtLevel<pse::QFullDereverbEngine> (s, "full"); }
void liteFilter (benchmark::State& s) { filterPerSample<pse::QLiteDereverbEngine> (s, "lite"); }
void fullFilter (benchmark::State& s) { filterPerSample<pse::QFullDereverbEngine> (s, "full"); }
void liteAudioThread (benchmark::State& s) { audioThread<pse::QLiteDereverbEngine> (s, "lite"); }
void fullAudioThread (benchmark::State& s) { audioThread<pse::QFullDereverbEngine> (s, "full"); }
void liteEngine (benchmark::State& s) { wholeEngine<pse::QLiteDereverbEngine> (s, "lite"); }
void fullEngine (benchmark::State& s) { wholeEngine<pse::QFullDereverbEngine> (s, "full"); }
void liteShipped (benchmark::State& s) { shippedEngine (s, pse::QMModelKind::lite); }
void fullShipped (benchmark::State& s) { shippedEngine (s, pse::QMModelKind::full); }
void liteContainer (benchmark::State& s) { containerEngine (s, pse::QMModelKind::lite, "QM_BENCH_LITE_CONTAINER"); }
void fullContainer (benchmark::State& s) { containerEngine (s, pse::QMModelKind::full, "QM_BENCH_FULL_CONTAINER"); }
void litePluginBlocks (benchmark::State& s) { pluginBlocks (s, pse::QMModelKind::lite); }
void fullPluginBlocks (benchmark::State& s) { pluginBlocks (s, pse::QMModelKind::full); }
void liteWorker (benchmark::State& s) { workerWakeUps<pse::QLiteDereverbEngine> (s, "lite"); }
void fullWorker (benchmark::State& s) { workerWakeUps<pse::QFullDereverbEngine> (s, "full"); }
void lite4msHop (benchmark::State& s) { networkHop<pse::QLiteDereverbEngine> (s, "lite4ms"); }
void lite4msEngine (benchmark::State& s) { wholeEngine<pse::QLiteDereverbEngine> (s, "lite4ms"); }

} // namespace

BENCHMARK (liteHop)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMicrosecond);
BENCHMARK (fullHop)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMicrosecond);
BENCHMARK (liteHopAtLevel)->Arg (0)->Arg (1)->Arg (2)->Unit (benchmark::kMicrosecond);
BENCHMARK (fullHopAtLevel)->Arg (0)->Arg (1)->Arg (2)->Unit (benchmark::kMicrosecond);
BENCHMARK (liteFilter)->Arg (44100)->Arg (48000)->Arg (96000);
BENCHMARK (fullFilter)->Arg (44100)->Arg (48000)->Arg (96000);
BENCHMARK (liteAudioThread)->Arg (44100)->Arg (48000)->Arg (96000);
BENCHMARK (fullAudioThread)->Arg (44100)->Arg (48000)->Arg (96000);
BENCHMARK (liteEngine)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMillisecond);
BENCHMARK (fullEngine)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMillisecond);
BENCHMARK (liteShipped)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMillisecond);
BENCHMARK (fullShipped)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMillisecond);
BENCHMARK (liteContainer)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMillisecond);
BENCHMARK (fullContainer)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMillisecond);
BENCHMARK (lite4msHop)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMicrosecond);
BENCHMARK (lite4msEngine)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMillisecond);

BENCHMARK (liteWorker)->Arg (48000)->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (fullWorker)->Arg (48000)->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);

BENCHMARK (litePluginBlocks)->RangeMultiplier (2)->Range (64, 2048)->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (fullPluginBlocks)->RangeMultiplier (2)->Range (64, 2048)->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
