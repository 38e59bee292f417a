#include "QMResampler.h"

#include <algorithm>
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
    // linear phase; soxr removes the filter's delay, so the output starts at the input's first sample.
    // Fed in pieces that stay in the cache: one call over a whole file is ten times slower.
    const auto io = soxr_io_spec (SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const auto quality = soxr_quality_spec (SOXR_HQ, 0);
    soxr_error_t failure = nullptr;
    auto* converter = soxr_create (fromRate, toRate, 1, &failure, &io, &quality, nullptr);
    if (converter == nullptr || failure != nullptr)
        return {};

    constexpr size_t piece = 16384;
    size_t in = 0, out = 0;
    while (out < outputLength)
    {
        const size_t inLength = std::min (piece, input.size() - in); // 0 once the input is used up: soxr flushes
        size_t inDone = 0, outDone = 0;
        failure = soxr_process (converter, inLength > 0 ? input.data() + in : nullptr, inLength, &inDone, output.data() + out, outputLength - out, &outDone);
        if (failure != nullptr)
            break;
        in += inDone;
        out += outDone;
        if (inLength == 0 && outDone == 0)
            break; // flushed; any sample soxr did not produce (at most one, from rounding) stays silent
    }
    soxr_delete (converter);
    if (failure != nullptr)
        return {};
    return output;
#else
    (void) input;
    (void) fromRate;
    (void) toRate;
    (void) outputLength;
    return {};
#endif
}
} // namespace qm::render
