#pragma once

#include <cstdint>

/** Decides whether a host runs the plugin offline without saying so: a file renderer (lv2file, ffmpeg,
    GStreamer, ecasound) hands audio as fast as it can and never sets the freeWheeling port. Offline, the
    engines analyse in step with the audio (awaitResults), so the output is the full, deterministic effect;
    in real time they must never wait for their worker.

    The audio the host delivered is compared with the wall-clock time it took, over windows of at least a
    second of audio, never one block: a window whose audio came at least twice as fast as real time makes
    the host offline; one that came at no more than 1.25 times real time makes it a real-time host again.
    A real-time host cannot deliver audio faster than its device plays it, except for the few blocks of
    a buffer it fills ahead (far less than a second); and blocks that come late (a loaded machine, an
    overrun, a pause) only slow the measured rate down. So a live host never becomes offline.

    Audio thread only, real-time safe (no allocation, no lock, no system call). */
class QMOfflineDetector
{
public:
    /** The least audio one measurement covers (seconds). */
    static constexpr double windowSeconds = 1.0;

    /** A window at least this many times faster than real time makes the host offline. */
    static constexpr double offlineSpeed = 2.0;

    /** A window at most this many times faster than real time makes the host a real-time one again. */
    static constexpr double realtimeSpeed = 1.25;

    /** Starts over, as a real-time host, at the given rate (Hz). The host's thread that prepares; never
        while blocks are being processed. */
    void reset (double sampleRate) noexcept;

    /** A block of numSamples arrives; nowSeconds is a monotonic clock read as the block's processing
        starts. True while the host counts as offline (this block included). */
    bool update (int numSamples, double nowSeconds) noexcept;

    bool isOffline() const noexcept { return offline; }

private:
    double rate = 0.0;
    bool offline = false;
    bool windowStarted = false;
    double windowStart = 0.0;      // seconds, when the window's first block arrived
    std::int64_t windowSamples = 0; // delivered since windowStart, before the current block
};
