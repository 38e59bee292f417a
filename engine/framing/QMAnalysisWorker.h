#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace pse
{
/** An engine's worker thread. It runs at above-normal priority and calls its task over and over; when
    the task finds nothing to do, it sleeps 200 µs and polls again (no event to wait on, so the audio
    thread never makes a system call to wake it). */
class QMAnalysisWorker
{
public:
    /** How much later than its 200 µs request the system may wake an idle worker, in nanoseconds: the
        thread's timer slack on Linux, where it is 50 µs unless set (Windows has no such setting). Wider
        slack lets the polls of many instances share wake-ups; a result then reaches the audio thread at
        most this much later, against a hop of 4 to 8 ms. */
    static constexpr std::uint64_t timerSlackNanoseconds = 500000;

    ~QMAnalysisWorker() { stop(); }

    /** Message thread: starts the thread with a task that returns false when it found nothing to do.
        False, with no thread, if the thread could not be created. */
    bool start (std::function<bool()> task) noexcept;

    /** Message thread (never the worker itself): the task finishes its current turn and the thread is
        joined. */
    void stop() noexcept;

    bool isRunning() const noexcept { return running.load(); }

    /** Times the idle worker woke from a sleep since construction (any thread; relaxed). */
    std::uint64_t getIdleWakeUps() const noexcept { return idleWakeUps.load (std::memory_order_relaxed); }

    /** Test seam: the next start behaves as if the thread could not be created. */
    void failNextStartForTesting() noexcept { failNextStart = true; }

private:
    void run() noexcept;

    std::function<bool()> task;
    std::thread thread;
    std::atomic<bool> running { false };
    std::atomic<std::uint64_t> idleWakeUps { 0 };
    bool failNextStart = false;
};
} // namespace pse
