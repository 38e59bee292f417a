/*
 * Converts one channel between sample rates through libsoxr, whose handle is kept as a void
 * pointer so that callers do not need its header. Resampler is the streaming core: process is fed
 * input until it runs out, then called with none until nothing more comes out. The resample
 * functions drive it over a whole vector, with the output length fixed in advance. Without libsoxr
 * the handle stays null, so isReady is false and resample returns an empty vector.
 */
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

Resampler::Resampler (double fromRate, double toRate)
{
#if QM_RENDER_SOXR
    // High quality: 20-bit precision, 95 % of the band kept, linear phase.
    const auto io = soxr_io_spec (SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const auto quality = soxr_quality_spec (SOXR_HQ, 0);
    soxr_error_t failure = nullptr;
    auto* created = soxr_create (fromRate, toRate, 1, &failure, &io, &quality, nullptr);
    if (failure == nullptr)
        converter = created;
    else if (created != nullptr)
        soxr_delete (created);
#else
    (void) fromRate;
    (void) toRate;
#endif
}

Resampler::~Resampler()
{
#if QM_RENDER_SOXR
    if (converter != nullptr)
        soxr_delete (static_cast<soxr_t> (converter));
#endif
}

std::size_t Resampler::process (const float* input, std::size_t inputLength, std::size_t& consumed, float* output, std::size_t outputSpace)
{
    consumed = 0;
    std::size_t written = 0;
#if QM_RENDER_SOXR
    // A null input pointer is how soxr learns that the input has ended.
    if (converter == nullptr
        || soxr_process (static_cast<soxr_t> (converter), inputLength > 0 ? input : nullptr, inputLength, &consumed, output, outputSpace, &written) != nullptr)
        return 0;
#else
    (void) input;
    (void) inputLength;
    (void) output;
    (void) outputSpace;
#endif
    return written;
}

std::vector<float> resample (const std::vector<float>& input, double fromRate, double toRate)
{
    // For example, 1000 samples from 44100 to 48000 Hz give 1088.4, rounded to 1088.
    return resample (input, fromRate, toRate, (std::size_t) std::llround ((double) input.size() * toRate / fromRate));
}

std::vector<float> resample (const std::vector<float>& input, double fromRate, double toRate, std::size_t outputLength)
{
    Resampler converter (fromRate, toRate);
    if (! converter.isReady())
        return {};
    std::vector<float> output (outputLength, 0.0f);
    // In pieces that stay in the cache: one call over a whole file is several times slower.
    constexpr std::size_t piece = 16384;
    std::size_t in = 0, out = 0;
    while (out < outputLength)
    {
        // If each piece is taken whole, 40000 samples go in as 16384, 16384 and 7232, then 0.
        const auto length = std::min (piece, input.size() - in); // 0 once the input has ended: flushes
        std::size_t consumed = 0;
        const auto written = converter.process (input.data() + in, length, consumed, output.data() + out, outputLength - out);
        in += consumed;
        out += written;
        // The filter is empty; the rest of the output keeps its initial zeros.
        if (length == 0 && written == 0)
            break;
    }
    return output;
}
} // namespace qm::render
