// The platform layer's clocks and thread settings that the measurement tools rely on, and its file lock.
#include "platform/QMPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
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

namespace
{
// A fresh folder under the system's temporary directory, removed with everything in it at the end.
struct TemporaryFolder
{
    TemporaryFolder() { std::filesystem::create_directories (path); }
    ~TemporaryFolder() { std::filesystem::remove_all (path); }

    std::string file (const std::string& name) const { return (path / name).string(); }

    std::filesystem::path path = std::filesystem::temp_directory_path()
                               / ("qm_platform_tests_" + std::to_string (std::random_device {}()));
};
} // namespace

// One holder per file, whichever process asks: a second lock on the same file (even from this process)
// is refused until the first is gone, while a lock on another file is independent.
TEST (Platform, FileLockHasOneHolderPerFile)
{
    using State = qm::platform::FileLock::State;
    TemporaryFolder folder;

    {
        qm::platform::FileLock first (folder.file ("a.lock"));
        ASSERT_EQ (first.getState(), State::held);

        qm::platform::FileLock second (folder.file ("a.lock"));
        EXPECT_EQ (second.getState(), State::heldElsewhere);

        qm::platform::FileLock other (folder.file ("b.lock"));
        EXPECT_EQ (other.getState(), State::held);
    }

    qm::platform::FileLock again (folder.file ("a.lock"));
    EXPECT_EQ (again.getState(), State::held) << "the lock outlived its holder";
    EXPECT_TRUE (std::filesystem::exists (folder.file ("a.lock"))) << "the lock file must stay";

    qm::platform::FileLock nowhere (folder.file ("missing/c.lock"));
    EXPECT_EQ (nowhere.getState(), State::failed);
}

#if ! defined(_WIN32)
// A child started while the lock is held (the application opening a browser) must not keep it after
// the holder lets go: the next launch would otherwise find its settings locked by a stranger.
TEST (Platform, FileLockIsNotInheritedByChildren)
{
    using State = qm::platform::FileLock::State;
    TemporaryFolder folder;

    auto holder = std::make_unique<qm::platform::FileLock> (folder.file ("a.lock"));
    ASSERT_EQ (holder->getState(), State::held);
    ASSERT_EQ (std::system ("sleep 1 < /dev/null > /dev/null 2>&1 &"), 0);
    holder.reset();

    qm::platform::FileLock next (folder.file ("a.lock"));
    EXPECT_EQ (next.getState(), State::held) << "a child process kept the lock";
}
#endif
