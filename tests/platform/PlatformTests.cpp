// The platform layer's clocks and thread settings that the measurement tools rely on.
#include "platform/QMPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

// Work done on other threads shows up in any thread's reading, in seconds: the spinning threads stop
// once the process has used a third of a second more, and the calling thread, which only waits, must
// then see at least that, and no more than the cores could have done in the time that passed.
TEST (Platform, ProcessCpuTimeCoversEveryThreadInSeconds)
{
    constexpr double work = 0.3;
    const auto start = qm::platform::getProcessCpuSeconds();
    ASSERT_GE (start, 0.0);
    const auto wallStart = std::chrono::steady_clock::now();

    const auto spin = [start]
    {
        while (qm::platform::getProcessCpuSeconds() - start < work)
            continue;
    };
    std::vector<std::thread> spinners;
    for (int i = 0; i < 2; ++i)
        spinners.emplace_back (spin);
    for (auto& t : spinners)
        t.join();

    const auto used = qm::platform::getProcessCpuSeconds() - start;
    const auto wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - wallStart).count();
    const auto cores = (double) std::max (1u, std::thread::hardware_concurrency());

    EXPECT_GE (used, work);
    EXPECT_LE (used, wall * cores + 0.05) << "more CPU time than the cores could give: wrong units?";

    // A sleeping process uses next to nothing: this is not a wall clock.
    const auto beforeSleep = qm::platform::getProcessCpuSeconds();
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_LT (qm::platform::getProcessCpuSeconds() - beforeSleep, 0.1);
}

TEST (Platform, TimerSlackIsAcceptedWhereTheSystemHasIt)
{
#if defined(_WIN32)
    EXPECT_FALSE (qm::platform::setCurrentThreadTimerSlack (1000000));
#else
    EXPECT_TRUE (qm::platform::setCurrentThreadTimerSlack (1000000));
    EXPECT_TRUE (qm::platform::setCurrentThreadTimerSlack (0));
#endif
}
