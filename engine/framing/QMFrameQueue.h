#pragma once

#include "QMFraming.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace pse
{
/** Analysis frames from the audio thread (the only producer) to the worker (the only consumer): 8 slots
    of 3072 samples, each with the stamp of its frame. Empty when both indices are equal, full when the
    write index is one behind the read index, so at most 7 frames wait. The producer publishes a slot by
    a release store of the write index after filling it, the consumer frees one by a release store of
    the read index after reading it. */
class QMFrameQueue
{
public:
    static constexpr int slots = 8;

    /** Only while neither thread uses the queue. */
    void reset() noexcept
    {
        for (auto& slot : frames)
            slot.fill (0.0f);
        stamps.fill (0);
        readIndex.store (0);
        writeIndex.store (0);
    }

    /** Audio thread: the slot to fill next, or null while the queue is full. */
    float* slotToFill() noexcept
    {
        const auto write = writeIndex.load (std::memory_order_relaxed);
        if ((write + 1) % slots == readIndex.load (std::memory_order_acquire))
            return nullptr;
        return frames[(size_t) write].data();
    }

    /** Audio thread: publishes the slot just filled, with its frame's stamp. */
    void publish (std::uint64_t stamp) noexcept
    {
        const auto write = writeIndex.load (std::memory_order_relaxed);
        stamps[(size_t) write] = stamp;
        writeIndex.store ((write + 1) % slots, std::memory_order_release);
    }

    /** Worker: the oldest waiting frame and its stamp, or null while the queue is empty. */
    const float* oldest (std::uint64_t& stamp) const noexcept
    {
        const auto read = readIndex.load (std::memory_order_relaxed);
        if (read == writeIndex.load (std::memory_order_acquire))
            return nullptr;
        stamp = stamps[(size_t) read];
        return frames[(size_t) read].data();
    }

    /** Worker: frees the oldest slot once its frame has been read. */
    void release() noexcept { readIndex.store ((readIndex.load (std::memory_order_relaxed) + 1) % slots, std::memory_order_release); }

private:
    std::array<std::array<float, maxFrameLength>, slots> frames {};
    std::array<std::uint64_t, slots> stamps {};
    std::atomic<int> readIndex { 0 }, writeIndex { 0 };
};
} // namespace pse
