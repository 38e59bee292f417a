// Speed of the engines at 44.1, 48 and 96 kHz, on the golden test payloads (random weights, real sizes):
//   liteHop/fullHop        CPU time of one hop of analysis (features and network), as the worker runs it
//   liteFilter/fullFilter  the band filters alone; items_per_second is samples per second
//   liteEngine/fullEngine  one second of audio with analysis inline: CPU time is the share of one core
#include "QFullDereverbEngine.h"
#include "QLiteDereverbEngine.h"
#include "engine/model/GoldenFixtures.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

namespace
{
template <class Engine>
std::unique_ptr<Engine> makeEngine (const char* net, int rate)
{
    static const auto lite = qmtest::Golden::payload ("lite");
    static const auto full = qmtest::Golden::payload ("full");
    const auto& payload = std::string (net) == "lite" ? lite : full;

    auto engine = std::make_unique<Engine>();
    engine->useWorkerThread = false;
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
}

/** The band filters alone, per sample, with gains set by a typical result. */
template <class Engine>
void filterPerSample (benchmark::State& state, const char* net)
{
    auto engine = makeEngine<Engine> (net, (int) state.range (0));
    if (engine == nullptr)
        return state.SkipWithError ("payload did not load");

    std::array<float, Engine::resultSize> result;
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = Engine::resultSize == 25 ? 0.1f * std::sin ((float) i) : -6.0f + 5.0f * std::sin ((float) i);
    engine->applyResult (result.data());

    auto x = noise (4096);
    for (auto _ : state)
    {
        for (auto& v : x)
            v = engine->filterSample (v) * 0.5f + 0.01f;
        benchmark::DoNotOptimize (x.data());
    }
    state.SetItemsProcessed ((int64_t) state.iterations() * (int64_t) x.size()); // samples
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
    auto block = input;
    for (auto _ : state)
    {
        block = input;
        for (size_t pos = 0; pos < block.size(); pos += 256)
            engine->process (block.data() + pos, (int) std::min<size_t> (256, block.size() - pos));
        benchmark::DoNotOptimize (block.data());
    }
    // One iteration is one second of audio: CPU time per iteration is the share of one core.
}
void liteHop (benchmark::State& s) { networkHop<pse::QLiteDereverbEngine> (s, "lite"); }
void fullHop (benchmark::State& s) { networkHop<pse::QFullDereverbEngine> (s, "full"); }
void liteFilter (benchmark::State& s) { filterPerSample<pse::QLiteDereverbEngine> (s, "lite"); }
void fullFilter (benchmark::State& s) { filterPerSample<pse::QFullDereverbEngine> (s, "full"); }
void liteEngine (benchmark::State& s) { wholeEngine<pse::QLiteDereverbEngine> (s, "lite"); }
void fullEngine (benchmark::State& s) { wholeEngine<pse::QFullDereverbEngine> (s, "full"); }

} // namespace

BENCHMARK (liteHop)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMicrosecond);
BENCHMARK (fullHop)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMicrosecond);
BENCHMARK (liteFilter)->Arg (44100)->Arg (48000)->Arg (96000);
BENCHMARK (fullFilter)->Arg (44100)->Arg (48000)->Arg (96000);
BENCHMARK (liteEngine)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMillisecond);
BENCHMARK (fullEngine)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
