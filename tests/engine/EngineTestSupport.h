#pragma once

#include "full/QFullDereverbEngine.h"
#include "lite/QLiteDereverbEngine.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace qmtest
{
/** Rows for the Lite engine at the given rates: 32 ms window, a hop of hopMs, ERB-spaced band-pass biquads;
    the scalars with that hop. */
std::vector<pse::lite::Row> makeLiteRows (std::initializer_list<int> rates, double hopMs = 8.0);
pse::lite::Scalars makeLiteScalars (float hopMs = 8.0f);

/** Rows for the Full engine: N 1024 up to 48 kHz and 2048 above, 8 ms hop, unity interaction. */
std::vector<pse::full::Row> makeFullRows (std::initializer_list<int> rates, float dcCoefficient = 0.995f);

/** An analyser that answers a chosen result vector, records what it saw and can be held on purpose. */
class ScriptedAnalyser : public pse::QMFrameAnalyser
{
public:
    explicit ScriptedAnalyser (int resultSize) : result ((size_t) resultSize, 0.0f) {}

    void analyse (const float* frame, int numSamples, float* out) override;

    /** While held, analyse() waits (spinning with short sleeps) before it returns. */
    void hold() { held.store (true); }
    void release() { held.store (false); }

    /** Each call's result is result + callIndex × perCallStep in element stepIndex. */
    std::vector<float> result;
    int stepIndex = -1;
    float perCallStep = 0.0f;

    std::atomic<int> calls { 0 };
    std::atomic<int> entered { 0 };

    std::vector<std::vector<float>> framesSeen() const;

private:
    std::atomic<bool> held { false };
    mutable std::mutex framesLock;
    std::vector<std::vector<float>> frames;
};

/** Waits (up to a few seconds) until the predicate holds; false on timeout. */
template <typename Predicate>
bool waitFor (Predicate&& predicate);

/** Counts heap allocations on the calling thread while armed (not available under ThreadSanitizer). */
struct AllocationTrap
{
    static bool available();
    static void arm();
    static long disarm(); // returns the allocations counted while armed
};

/** Measures the heap bytes that the calling thread holds on to between start() and stop(): what it
    allocated there minus what it released there (not available under the sanitizers). */
struct HeapMeter
{
    static bool available();
    static void start();
    static long long stop(); // bytes still allocated from those allocated while running
};
} // namespace qmtest

#include <chrono>
#include <thread>

template <typename Predicate>
bool qmtest::waitFor (Predicate&& predicate)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (! predicate())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
    return true;
}
