#pragma once

#include "QMFraming.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

namespace pse
{
/** Analysis frames from the audio thread (the only producer) to the worker (the only consumer), each with
    the stamp of its frame. The store holds 8 frames of the longest length (3072 samples); a row's shorter
    frames make more slots of it (store / N, at most maxSlots), so the frames a host block brings at once
    fit at every row: a 2048-sample block at a 4 ms hop is 11 frames at 48 kHz (16 slots) and 16 at 32 kHz
    (24 slots), where 8 slots held 7. Empty when both indices are equal, full when the write index is one
    behind the read index, so at most slots − 1 frames wait. The producer publishes a slot by a release
    store of the write index after filling it, the consumer frees one by a release store of the read index
    after reading it. */
class QMFrameQueue
{
public:
    /** Slots at the longest frame, and the most of them at any frame length. */
    static constexpr int slotsAtLongestFrame = 8;
    static constexpr int maxSlots = 32;

    /** Slots for frames of N samples (2 … 3072), the queue empty. Only while neither thread uses it. */
    void configure (int frameSamples) noexcept
    {
        frameLength = std::clamp (frameSamples, 2, maxFrameLength);
        slots = std::clamp ((int) (store.size() / (size_t) frameLength), slotsAtLongestFrame, maxSlots);
        readIndex.store (0);
        writeIndex.store (0);
    }

    /** Frames that can wait at the configured frame length. */
    int getCapacity() const noexcept { return slots - 1; }

    /** Only while neither thread uses the queue. */
    void reset() noexcept
    {
        store.fill (0.0f);
        stamps.fill (0);
        readIndex.store (0);
        writeIndex.store (0);
    }

    /** Audio thread: the slot to fill next (N samples), or null while the queue is full. */
    float* slotToFill() noexcept
    {
        const auto write = writeIndex.load (std::memory_order_relaxed);
        if ((write + 1) % slots == readIndex.load (std::memory_order_acquire))
            return nullptr;
        return slot (write);
    }

    /** Audio thread: publishes the slot just filled, with its frame's stamp. */
    void publish (std::uint64_t stamp) noexcept
    {
        const auto write = writeIndex.load (std::memory_order_relaxed);
        stamps[(size_t) write] = stamp;
        writeIndex.store ((write + 1) % slots, std::memory_order_release);
    }

    /** Worker: the oldest waiting frame (N samples) and its stamp, or null while the queue is empty. */
    const float* oldest (std::uint64_t& stamp) const noexcept
    {
        const auto read = readIndex.load (std::memory_order_relaxed);
        if (read == writeIndex.load (std::memory_order_acquire))
            return nullptr;
        stamp = stamps[(size_t) read];
        return slot (read);
    }

    /** Worker: frees the oldest slot once its frame has been read. */
    void release() noexcept { readIndex.store ((readIndex.load (std::memory_order_relaxed) + 1) % slots, std::memory_order_release); }

private:
    float* slot (int index) noexcept { return store.data() + (size_t) index * (size_t) frameLength; }
    const float* slot (int index) const noexcept { return store.data() + (size_t) index * (size_t) frameLength; }

    std::array<float, (size_t) slotsAtLongestFrame * maxFrameLength> store {};
    std::array<std::uint64_t, maxSlots> stamps {};
    std::atomic<int> readIndex { 0 }, writeIndex { 0 };
    int frameLength = maxFrameLength, slots = slotsAtLongestFrame; // set only while neither thread runs
};
} // namespace pse
