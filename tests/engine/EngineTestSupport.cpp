/*
 * Builds synthetic model rows for both engines, supplies an analyser with scripted answers, and
 * replaces the global operator new and delete so that tests can measure heap use. Each replaced
 * allocation goes through allocate(), which puts a header before the block, and release() depends
 * on that header, so the two must change together. The trap and the meter keep their state per
 * thread: start and stop them on the thread being measured. Under the address and thread
 * sanitizers the replacement is left out and both report themselves unavailable.
 */
#include "EngineTestSupport.h"

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qmtest
{
namespace
{
    // The two functions are inverses: 1000 Hz gives about 15.6, and 15.6 gives about 1000 Hz back.
    double erbNumber (double f) { return 21.4 * std::log10 (1.0 + 0.00437 * f); }
    double fromErbNumber (double e) { return (std::pow (10.0, e / 21.4) - 1.0) / 0.00437; }
} // namespace

std::vector<pse::lite::Row> makeLiteRows (std::initializer_list<int> rates, double hopMs)
{
    std::vector<pse::lite::Row> rows;
    for (auto rate : rates)
    {
        pse::lite::Row row;
        row.rate = rate;
        row.frameLength = (int) std::nearbyint (32.0 * rate * 0.001);
        row.hop = (int) std::nearbyint (hopMs * rate * 0.001);
        // Keeps the bins up to 16 kHz, or up to half the rate if that is lower. At 48 kHz the
        // frame is 1536 samples, so 1536 × 16000 / 48000 = 512, plus bin 0 makes 513; at 16 kHz
        // the half-frame limit gives 257.
        row.bins = std::min ((int) std::floor ((float) row.frameLength * 16000.0f / (float) rate), row.frameLength / 2) + 1;

        // A periodic Hann window: dividing by the length, not the length − 1, puts the peak of 1
        // exactly at the middle of an even frame.
        row.window.resize ((size_t) row.frameLength);
        for (int i = 0; i < row.frameLength; ++i)
            row.window[(size_t) i] = (float) (0.5 - 0.5 * std::cos (2.0 * M_PI * i / row.frameLength));

        // Rectangular filters splitting the bins evenly.
        row.filterbank.assign ((size_t) (64 * row.bins), 0.0f);
        // Stored filter by filter, and each bin feeds exactly one filter: with 513 bins, bins 0 to
        // 8 go to filter 0 and bin 9 starts filter 1.
        for (int k = 0; k < row.bins; ++k)
            row.filterbank[(size_t) (std::min (63, k * 64 / row.bins) * row.bins + k)] = 1.0f;

        // Constant-peak band-pass biquads at the ERB-spaced band centres.
        const double e0 = erbNumber (60.0), e1 = erbNumber (16000.0);
        for (int b = 0; b < 24; ++b)
        {
            // The cap keeps the centre below half the rate, where sin (w) would reach 0 and the
            // band would vanish. It leaves 48 kHz alone, but at 32 kHz the top band moves from
            // 16000 to 14400 Hz.
            const double fc = std::min (fromErbNumber (e0 + (e1 - e0) * b / 23.0), 0.45 * rate);
            const double w = 2.0 * M_PI * fc / rate, alpha = std::sin (w) / (2.0 * 2.0);
            const double a0 = 1.0 + alpha;
            // Order b0, b1, b2, a1, a2, all divided by a0. The second 2.0 in alpha is the Q.
            float* c = row.biquads.data() + 5 * b;
            c[0] = (float) (alpha / a0);
            c[1] = 0.0f;
            c[2] = (float) (-alpha / a0);
            c[3] = (float) (-2.0 * std::cos (w) / a0);
            c[4] = (float) ((1.0 - alpha) / a0);
        }
        rows.push_back (std::move (row));
    }
    return rows;
}

// Pass the same hopMs as to makeLiteRows, or the scalars and rows describe different hops.
pse::lite::Scalars makeLiteScalars (float hopMs)
{
    pse::lite::Scalars scalars;
    const float values[] = { 8, 16, 24, 40, 64, 96, 16, 64, 256, 20 };
    for (size_t i = 0; i < 10; ++i)
        scalars.s[i] = values[i];
    scalars.s[12] = hopMs;
    return scalars;
}

std::vector<pse::full::Row> makeFullRows (std::initializer_list<int> rates, float dcCoefficient)
{
    std::vector<pse::full::Row> rows;
    for (auto rate : rates)
    {
        pse::full::Row row;
        row.rate = rate;
        row.frameLength = rate <= 48000 ? 1024 : 2048;
        row.hop = (int) std::nearbyint (0.008 * rate);
        row.rampLength = row.hop;
        row.dcCoefficient = dcCoefficient;
        row.levelDecay = 0.99f;
        row.warp.resize (128);
        row.q.assign (128, 2.0f);
        // Adds up to 1 over rampLength samples, so change the two together.
        row.step.assign (128, 1.0f / (float) row.hop);
        row.interaction.assign (128 * 128, 0.0f);
        for (int k = 0; k < 128; ++k)
        {
            // Band centres 83.3 Hz apart up to band 95 (7958 Hz), then 250 Hz apart from 8125 to
            // 15875 Hz.
            const double fc = k < 96 ? k * 83.333336 + 41.666668 : (k - 96) * 250.0 + 8125.0;
            // The tangent grows without bound towards half the rate and turns negative beyond it,
            // hence the limit at 0.49.
            row.warp[(size_t) k] = (float) std::tan (M_PI * std::min (fc, 0.49 * rate) / rate);
            row.interaction[(size_t) (k * 128 + k)] = 1.0f;
        }
        rows.push_back (std::move (row));
    }
    return rows;
}

void ScriptedAnalyser::analyse (const float* frame, int numSamples, float* out)
{
    // The index is taken on entry but calls rises only after out is written, so entered > calls
    // means that a call is still under way. The first call has index 0 and returns result
    // unchanged.
    const int call = calls.load();
    entered.fetch_add (1);
    {
        // Released before the wait below, so framesSeen() works while the analyser is held.
        std::lock_guard<std::mutex> lock (framesLock);
        frames.emplace_back (frame, frame + numSamples);
    }

    while (held.load())
        std::this_thread::sleep_for (std::chrono::microseconds (50));

    for (size_t i = 0; i < result.size(); ++i)
        out[i] = result[i];
    if (stepIndex >= 0)
        out[stepIndex] += perCallStep * (float) call;

    calls.fetch_add (1);
}

std::vector<std::vector<float>> ScriptedAnalyser::framesSeen() const
{
    std::lock_guard<std::mutex> lock (framesLock);
    return frames;
}

//==============================================================================
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
bool AllocationTrap::available() { return false; }
void AllocationTrap::arm() {}
long AllocationTrap::disarm() { return 0; }
bool HeapMeter::available() { return false; }
void HeapMeter::start() {}
long long HeapMeter::stop() { return 0; }
#else
namespace
{
    thread_local bool trapArmed = false;
    thread_local long trapCount = 0;
    thread_local bool meterRunning = false;
    thread_local long long meterBytes = 0;

    /** Every block carries, just before the pointer handed out, its size, whether it was metered and
        where the underlying allocation starts. */
    struct BlockHeader
    {
        void* raw;
        std::size_t size;
        bool metered;
    };

    // Over-allocates so that the header fits before an aligned pointer. With a 24-byte header,
    // alignment 64 and raw at 0x1010, first is 0x1028, p becomes 0x1040 and the header sits at
    // 0x1028. The rounding mask needs a power of two; the 0 passed by plain new is raised to the
    // default alignment.
    void* allocate (std::size_t size, std::size_t alignment)
    {
        alignment = std::max (alignment, alignof (std::max_align_t));
        const auto headerSpace = sizeof (BlockHeader) + alignment;
        auto* raw = static_cast<char*> (std::malloc (size + headerSpace));
        if (raw == nullptr)
            throw std::bad_alloc();

        const auto first = reinterpret_cast<std::uintptr_t> (raw + sizeof (BlockHeader));
        auto* p = reinterpret_cast<char*> ((first + alignment - 1) & ~(std::uintptr_t) (alignment - 1));
        auto* header = reinterpret_cast<BlockHeader*> (p) - 1;
        *header = { raw, size, meterRunning };

        if (trapArmed)
            ++trapCount;
        if (meterRunning)
            meterBytes += (long long) size;
        return p;
    }

    void release (void* p) noexcept
    {
        if (p == nullptr)
            return;
        const auto* header = static_cast<BlockHeader*> (p) - 1;
        // Blocks from before start() were never added, so freeing them must not lower the total.
        if (meterRunning && header->metered)
            meterBytes -= (long long) header->size;
        std::free (header->raw);
    }
} // namespace

bool AllocationTrap::available() { return true; }
void AllocationTrap::arm()
{
    trapCount = 0;
    trapArmed = true;
}
long AllocationTrap::disarm()
{
    trapArmed = false;
    return trapCount;
}

bool HeapMeter::available() { return true; }
void HeapMeter::start()
{
    meterBytes = 0;
    meterRunning = true;
}
long long HeapMeter::stop()
{
    meterRunning = false;
    return meterBytes;
}
} // namespace qmtest

// Replacements must stand at global scope, so the namespace is closed around them. A request for 0
// bytes is treated, and metered, as 1.
void* operator new (std::size_t size) { return qmtest::allocate (size == 0 ? 1 : size, 0); }
void* operator new[] (std::size_t size) { return qmtest::allocate (size == 0 ? 1 : size, 0); }
void* operator new (std::size_t size, std::align_val_t a) { return qmtest::allocate (size == 0 ? 1 : size, (std::size_t) a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return qmtest::allocate (size == 0 ? 1 : size, (std::size_t) a); }
// All forms can share release(), because the header already holds the size and the true start.
void operator delete (void* p) noexcept { qmtest::release (p); }
void operator delete[] (void* p) noexcept { qmtest::release (p); }
void operator delete (void* p, std::size_t) noexcept { qmtest::release (p); }
void operator delete[] (void* p, std::size_t) noexcept { qmtest::release (p); }
void operator delete (void* p, std::align_val_t) noexcept { qmtest::release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { qmtest::release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { qmtest::release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { qmtest::release (p); }

namespace qmtest
{
#endif
} // namespace qmtest
