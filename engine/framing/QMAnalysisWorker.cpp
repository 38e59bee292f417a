/*
 * Runs a polling task on its own thread from start to stop; stopping clears a flag and joins, and
 * starting first stops any earlier thread.
 */
#include "QMAnalysisWorker.h"

#include "platform/QMPlatform.h"

#include <chrono>
#include <system_error>

namespace pse
{
bool QMAnalysisWorker::start (std::function<bool()> taskToRun) noexcept
{
    stop();
    // Set before the thread exists, since run() would leave its loop at once on a false flag.
    running.store (true);
    try
    {
        if (failNextStart)
        {
            failNextStart = false;
            throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));
        }

        task = std::move (taskToRun);
        thread = std::thread ([this] { run(); });
        return true;
    }
    catch (...)
    {
        running.store (false);
        return false;
    }
}

void QMAnalysisWorker::stop() noexcept
{
    running.exchange (false);
    if (thread.joinable())
        thread.join();
    thread = std::thread();
}

void QMAnalysisWorker::run() noexcept
{
    qm::platform::raiseCurrentThreadPriority();
    qm::platform::setCurrentThreadTimerSlack (timerSlackNanoseconds);

    while (running.load (std::memory_order_relaxed))
    {
        // A turn that did work is followed at once by the next, so a backlog drains without
        // sleeps.
        if (! task())
        {
            std::this_thread::sleep_until (std::chrono::steady_clock::now() + std::chrono::microseconds (200));
            idleWakeUps.fetch_add (1, std::memory_order_relaxed);
        }
    }
}
} // namespace pse
