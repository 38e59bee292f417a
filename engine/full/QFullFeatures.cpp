/*
 * Normalises a frame's spectrum by a level carried from call to call, so frames must come in
 * order.
 */
#include "full/QFullFeatures.h"

#include <algorithm>
#include <cmath>

namespace pse
{
void QFullFeatures::compute (const float* frame, int frameLength, float levelDecay, QMSpectrum& spectrum, float* output) noexcept
{
    const auto n = (size_t) frameLength;
    const auto* fftOut = spectrum.transform (frame);

    const auto bins = n / 2 + 1;
    float magnitudeSum = 0.0f;
    for (size_t k = 0; k < bins; ++k)
        magnitudeSum += std::hypot (fftOut[k].r, fftOut[k].i);

    const auto mean = magnitudeSum / (float) bins;
    // Rises at once, falls by levelDecay per frame. From reset, mean 0.225 gives level 0.5 and
    // gain 1.333; level 0 takes the fixed gain, avoiding a division by zero.
    level = std::max (level * levelDecay, mean * 2.2222223f);

    // Quiet input is boosted up to the reference level; loud input is not attenuated.
    const auto gain = (level > 0.0f && level < 1.0f) ? 0.6666667f / level : 0.6666667f;

    for (size_t k = 0; k < inputBins; ++k)
    {
        output[k] = gain * fftOut[k + 1].r;
        output[inputBins + k] = gain * fftOut[k + 1].i;
    }
}
} // namespace pse
