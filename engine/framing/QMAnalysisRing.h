#pragma once

#include "QMFraming.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace pse
{
/** The analysis ring: the newest N input samples, and a hop count that marks every H-th sample as a hop
    boundary. Fixed size; audio thread only (configure and reset while no worker runs). */
class QMAnalysisRing
{
public:
    /** Frame length N (2 … 3072) and hop H (1 … N − 1), in samples. Clears the ring. */
    void configure (int frameSamples, int hopSamples) noexcept
    {
        frameLength = std::clamp (frameSamples, 2, maxFrameLength);
        hopLength = std::clamp (hopSamples, 1, frameLength - 1);
        reset();
    }

    void reset() noexcept
    {
        samples.fill (0.0f);
        writePosition = 0;
        hopCount = 0;
    }

    /** Appends one sample; true when it completes a hop. */
    bool push (float v) noexcept
    {
        samples[(size_t) writePosition] = v;
        if (++writePosition == frameLength)
            writePosition = 0;

        if (++hopCount < hopLength)
            return false;

        hopCount = 0;
        return true;
    }

    /** Hop H in samples. */
    int getHopLength() const noexcept { return hopLength; }

    /** The newest N samples in time order into destination, the sample pushed last at the end. */
    void copyFrame (float* destination) const noexcept
    {
        const auto tail = (size_t) (frameLength - writePosition);
        std::memcpy (destination, samples.data() + writePosition, tail * sizeof (float));
        std::memcpy (destination + tail, samples.data(), (size_t) writePosition * sizeof (float));
    }

private:
    std::array<float, maxFrameLength> samples {};
    int frameLength = 2, hopLength = 1;
    int writePosition = 0;
    int hopCount = 0;
};
} // namespace pse
