#include "QMResampler.h"

#include <cmath>

#if QM_RENDER_SOXR
 #include <soxr.h>
#endif

namespace qm::render
{
bool canResample() noexcept
{
    return QM_RENDER_SOXR != 0;
}

std::vector<float> resample (const std::vector<float>& input, double fromRate, double toRate)
{
    return resample (input, fromRate, toRate, (size_t) std::llround ((double) input.size() * toRate / fromRate));
}

std::vector<float> resample (const std::vector<float>& input, double fromRate, double toRate, std::size_t outputLength)
{
#if QM_RENDER_SOXR
    std::vector<float> output (outputLength, 0.0f);
    if (input.empty() || outputLength == 0)
        return output;

    // High quality: 20-bit precision (round trips stay 120 dB below the signal), 95 % of the band kept,
    // linear phase. One call takes the whole
    // signal and flushes the filter, so the result starts at the input's first sample and has no delay.
    const auto io = soxr_io_spec (SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const auto quality = soxr_quality_spec (SOXR_HQ, 0);
    size_t done = 0;
    if (soxr_oneshot (fromRate, toRate, 1, input.data(), input.size(), nullptr, output.data(), outputLength, &done, &io, &quality, nullptr) != nullptr)
        return {};
    return output; // any samples soxr did not produce (at most one, from rounding) stay silent
#else
    (void) input;
    (void) fromRate;
    (void) toRate;
    (void) outputLength;
    return {};
#endif
}
} // namespace qm::render
