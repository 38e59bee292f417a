#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

namespace pse
{
/** Results from the worker to the audio thread: a triple buffer of Size floats with a stamp each. The
    worker owns one slot (back), the audio thread one (front), and the third is shared; each side swaps
    its slot with the shared one by one atomic exchange, the value 4 added to the shared index marking
    a result not taken yet. Neither side ever waits; a newer result replaces one not taken yet. */
template <int Size>
class QMResultExchange
{
public:
    /** Only while neither thread uses the exchange. */
    void reset() noexcept
    {
        for (auto& slot : results)
            slot.fill (0.0f);
        stamps.fill (0);
        shared.store (0);
        back = 1;
        front = 2;
    }

    /** Worker: hands over a result of Size floats computed from the frame with the given stamp. */
    void publish (const float* result, std::uint64_t stamp) noexcept
    {
        std::copy (result, result + Size, results[(size_t) back].begin());
        stamps[(size_t) back] = stamp;
        back = shared.exchange (back + 4) & 3;
    }

    /** Audio thread: the newest result not taken yet, with its frame's stamp; null if none waits. The
        result stays valid until the next call. */
    const float* take (std::uint64_t& stamp) noexcept
    {
        if ((shared.load (std::memory_order_relaxed) & 4) == 0)
            return nullptr;
        front = shared.exchange (front) & 3;
        stamp = stamps[(size_t) front];
        return results[(size_t) front].data();
    }

private:
    std::array<std::array<float, Size>, 3> results {};
    std::array<std::uint64_t, 3> stamps {};
    std::atomic<int> shared { 0 };
    int back = 1; // worker
    int front = 2; // audio thread
};
} // namespace pse
