// The decision "offline" from the host's pace: file renderers that never say they are offline become so
// after a second of audio; live hosts, also loaded, late or filling a buffer ahead, never do.

#include "QMOfflineDetector.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace
{
constexpr double rate = 48000.0;

/** Feeds blocks of the given size; gap(i) is the wall time (seconds) from block i to block i + 1. Returns
    the decision after each block. */
std::vector<bool> feed (QMOfflineDetector& d, int blocks, int blockSize, const std::function<double (int)>& gap, double& now)
{
    std::vector<bool> decisions;
    for (int i = 0; i < blocks; ++i)
    {
        decisions.push_back (d.update (blockSize, now));
        now += gap (i);
    }
    return decisions;
}

/** Index of the first block decided offline, or -1. */
int firstOffline (const std::vector<bool>& decisions)
{
    for (size_t i = 0; i < decisions.size(); ++i)
        if (decisions[i])
            return (int) i;
    return -1;
}
} // namespace

TEST (OfflineDetector, FileHostsBecomeOfflineAfterASecondOfAudio)
{
    struct Case
    {
        const char* what;
        int blockSize;
        double speed; // times real time
    };
    for (const auto& c : { Case { "lv2file-like", 512, 80.0 }, Case { "ffmpeg-like", 1024, 30.0 },
                           Case { "just over twice real time", 256, 2.2 }, Case { "clock that does not move", 4096, 1e12 } })
    {
        QMOfflineDetector d;
        d.reset (rate);
        double now = 100.0;
        const double blockSeconds = c.blockSize / rate;
        const auto decisions = feed (d, (int) (3.0 * rate / c.blockSize), c.blockSize, [&] (int)
                                     { return blockSeconds / c.speed; },
                                     now);
        const int first = firstOffline (decisions);
        ASSERT_GE (first, 0) << c.what;
        // Never before a whole second of audio has been measured, and at the first block after it.
        EXPECT_EQ (first, (int) std::ceil (rate / c.blockSize)) << c.what;
        for (size_t i = (size_t) first; i < decisions.size(); ++i)
            ASSERT_TRUE (decisions[i]) << c.what << ", block " << i;
    }
}

TEST (OfflineDetector, LiveHostsNeverBecomeOffline)
{
    std::mt19937 random (7);
    std::uniform_real_distribution<double> jitter (0.0, 1.0);

    struct Case
    {
        const char* what;
        int blockSize;
        std::function<double (int, double)> gap; // block index, nominal block period
    };
    const Case cases[] = {
        { "steady", 64, [] (int, double p) { return p; } },
        // Callbacks wake early and late, by up to 90 % of a period, as on a loaded machine.
        { "jittery", 256, [&] (int, double p) { return p * (0.1 + 1.8 * jitter (random)); } },
        // A player filling three periods of its buffer ahead at the start of every second.
        { "fills ahead", 1024, [] (int i, double p) { return i % 47 < 3 ? 0.0 : p * 47.0 / 44.0; } },
        // Overruns: now and then a block comes 200 ms late; the host then goes on at its period.
        { "overruns", 512, [] (int i, double p) { return i % 90 == 0 ? 0.2 : p; } },
    };
    for (const auto& c : cases)
    {
        QMOfflineDetector d;
        d.reset (rate);
        double now = 5.0;
        const double period = c.blockSize / rate;
        const auto decisions = feed (d, (int) (30.0 * rate / c.blockSize), c.blockSize, [&] (int i)
                                     { return c.gap (i, period); },
                                     now);
        EXPECT_EQ (firstOffline (decisions), -1) << c.what;
    }
}

TEST (OfflineDetector, BackToRealTimeWhenTheHostSlowsDown)
{
    QMOfflineDetector d;
    d.reset (rate);
    double now = 0.0;
    const int block = 1024;
    const double period = block / rate;

    auto fast = feed (d, 200, block, [&] (int) { return period / 50.0; }, now);
    ASSERT_TRUE (fast.back());

    // At real time: within two windows the worker's timing is back, and it stays.
    auto live = feed (d, 400, block, [&] (int) { return period; }, now);
    const int windowBlocks = (int) std::ceil (rate / block);
    EXPECT_FALSE (live[(size_t) (2 * windowBlocks + 1)]);
    EXPECT_FALSE (live.back());

    // A new stream starts as a real-time host.
    feed (d, 200, block, [&] (int) { return period / 50.0; }, now);
    ASSERT_TRUE (d.isOffline());
    d.reset (rate);
    EXPECT_FALSE (d.isOffline());
}
