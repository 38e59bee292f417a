#pragma once

#include <cstddef>
#include <vector>

namespace qm::render
{
/** True when this build can change sample rates (it links libsoxr). */
bool canResample() noexcept;

/** One channel of audio at fromRate, converted to toRate (Hz), whole: the result holds exactly
    round (input.size() * toRate / fromRate) samples, aligned with the input (the filter's delay is
    removed). High quality, linear phase. Without libsoxr returns an empty vector. Any thread. */
std::vector<float> resample (const std::vector<float>& input, double fromRate, double toRate);

/** As resample, but to exactly outputLength samples (the conversion back to a file's own rate, where
    the length must be the file's again). */
std::vector<float> resample (const std::vector<float>& input, double fromRate, double toRate, std::size_t outputLength);
} // namespace qm::render
