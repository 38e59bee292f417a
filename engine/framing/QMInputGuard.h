#pragma once

#include <cmath>

namespace pse
{
/** Largest input magnitude the engine processes as given (60 dB above full scale); louder finite samples
    are held at it. */
inline constexpr float inputLimit = 1000.0f;

/** Audio thread: makes a block safe for the ring, the networks and the filter memories, whose recursions
    would otherwise carry a NaN or an overflow for good. NaN and infinity become silence, finite samples
    beyond ±inputLimit are held at the limit; every other sample is left exactly as it is. */
inline void sanitiseInput (float* samples, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        const float x = samples[i];
        if (! (std::abs (x) <= inputLimit))
            samples[i] = std::isfinite (x) ? std::copysign (inputLimit, x) : 0.0f;
    }
}

/** True when every value is finite. */
inline bool allFinite (const float* values, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        if (! std::isfinite (values[i]))
            return false;
    return true;
}
} // namespace pse
