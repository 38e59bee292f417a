#pragma once

#include <cstddef>
#include <vector>

namespace qm::render
{
/** True when this build can change sample rates (it links libsoxr). */
bool canResample() noexcept;

/** One channel converted from one rate to another (Hz) piece by piece, as a stream: high quality
    (20-bit precision, round trips stay 120 dB below the signal), linear phase, and the filter's delay
    removed, so that the output starts at the input's first sample. One thread at a time. */
class Resampler
{
public:
    Resampler (double fromRate, double toRate);
    ~Resampler();
    Resampler (const Resampler&) = delete;
    Resampler& operator= (const Resampler&) = delete;

    /** False when the conversion could not be set up (or this build has no libsoxr). */
    bool isReady() const noexcept { return converter != nullptr; }

    /** Takes up to inputLength samples (null and 0 once the input has ended: the filter is flushed) and
        writes up to outputSpace samples. Returns the samples written; consumed says how many were taken.
        Once the input has ended, a return of 0 means everything has come out. */
    std::size_t process (const float* input, std::size_t inputLength, std::size_t& consumed, float* output, std::size_t outputSpace);

private:
    void* converter = nullptr;
};

/** One whole channel converted: exactly outputLength samples (by default round (input.size() * toRate /
    fromRate)), the last one silent if the filter gives one fewer. Empty when the conversion fails. Any thread. */
std::vector<float> resample (const std::vector<float>& input, double fromRate, double toRate);
std::vector<float> resample (const std::vector<float>& input, double fromRate, double toRate, std::size_t outputLength);
} // namespace qm::render
