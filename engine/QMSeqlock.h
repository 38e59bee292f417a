#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace pse
{
/** A fixed array of floats published by one writer and read by any number of readers that retry.

    The sequence is odd while the writer is inside an update and grows by 2 per update. The values are
    relaxed atomics, so a reader that overlaps an update sees a changed sequence and tries again
    instead of racing with the writer. */
template <int Size>
class QMSeqlock
{
public:
    QMSeqlock() { reset (1.0f); }

    /** Writer only, with no reader depending on continuity: sets every value and the sequence to 0. */
    void reset (float value) noexcept
    {
        sequence.store (0, std::memory_order_relaxed);
        for (auto& v : values)
            v.store (value, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
    }

    /** Writer: fill (index) gives the new value of each index. */
    template <typename Fill>
    void write (Fill&& fill) noexcept
    {
        const auto s = sequence.load (std::memory_order_relaxed);
        sequence.store (s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
        for (int i = 0; i < Size; ++i)
            values[(size_t) i].store (fill (i), std::memory_order_relaxed);
        sequence.store (s + 2, std::memory_order_release);
    }

    /** Any thread: copies a consistent set of values and returns the sequence it belongs to. */
    std::uint32_t read (float* destination) const noexcept
    {
        for (;;)
        {
            const auto s1 = sequence.load (std::memory_order_acquire);
            for (int i = 0; i < Size; ++i)
                destination[i] = values[(size_t) i].load (std::memory_order_relaxed);
            std::atomic_thread_fence (std::memory_order_acquire);
            const auto s2 = sequence.load (std::memory_order_relaxed);
            if (s1 == s2 && (s1 & 1u) == 0)
                return s2;
        }
    }

private:
    std::atomic<std::uint32_t> sequence { 0 };
    std::array<std::atomic<float>, (size_t) Size> values;
};
} // namespace pse
