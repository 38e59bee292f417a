#include "QMOfflineDetector.h"

void QMOfflineDetector::reset (double sampleRate) noexcept
{
    rate = sampleRate;
    offline = false;
    windowStarted = false;
    windowStart = 0.0;
    windowSamples = 0;
}

bool QMOfflineDetector::update (int numSamples, double nowSeconds) noexcept
{
    if (rate <= 0.0 || numSamples <= 0)
        return offline;

    if (! windowStarted)
    {
        windowStarted = true;
        windowStart = nowSeconds;
        windowSamples = 0;
    }
    else if ((double) windowSamples >= windowSeconds * rate)
    {
        // The window's audio (the blocks before this one) against the time from its first block to this
        // one. A clock that did not advance counts as infinitely fast.
        const double audioSeconds = (double) windowSamples / rate;
        const double wallSeconds = nowSeconds - windowStart;
        const bool fast = wallSeconds <= 0.0 || audioSeconds >= offlineSpeed * wallSeconds;
        const bool slow = wallSeconds > 0.0 && audioSeconds <= realtimeSpeed * wallSeconds;

        if (fast)
            offline = true;
        else if (slow)
            offline = false;

        windowStart = nowSeconds;
        windowSamples = 0;
    }

    windowSamples += numSamples;
    return offline;
}
