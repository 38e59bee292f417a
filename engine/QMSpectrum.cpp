/*
 * Computes the leading DFT bins of a real frame by one of three routes, picked from the prime
 * factors of the frame length. Planning drops the old route, builds the new one and sizes the
 * buffers, so the transform only switches on the stored method and fills memory it already has.
 * All routes write into one shared output array, which the next call overwrites.
 */
#include "QMSpectrum.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace pse
{
// KissFFT reads and writes the bins in place: its complex type and QMBin must be the same pair of floats.
static_assert (sizeof (kiss_fft_cpx) == sizeof (QMBin) && sizeof (QMBin) == 2 * sizeof (float));
static_assert (offsetof (kiss_fft_cpx, r) == offsetof (QMBin, r) && offsetof (kiss_fft_cpx, i) == offsetof (QMBin, i));
static_assert (std::is_same_v<kiss_fft_scalar, float>);
// The header only forward-declares the two state structs, so its plan pointers rely on KissFFT's
// handles being exactly these pointer types.
static_assert (std::is_same_v<kiss_fft_cfg, kiss_fft_state*> && std::is_same_v<kiss_fftr_cfg, kiss_fftr_state*>);

namespace
{
    /** True if n has no prime factor other than 2, 3 and 5. */
    bool hasOnlySmallFactors (int n) noexcept
    {
        for (const int p : { 2, 3, 5 })
            while (n % p == 0)
                n /= p;
        return n == 1;
    }
} // namespace

QMSpectrum::~QMSpectrum() { release(); }

QMSpectrum::Method QMSpectrum::methodFor (int frameLength) noexcept
{
    // For example, 1764 = 4 · 9 · 49 keeps a 7 and goes to chirpZ, 1200 = 16 · 3 · 25 to
    // realInput, and odd 675 = 27 · 25 to complexInput.
    if (! hasOnlySmallFactors (frameLength))
        return Method::chirpZ;
    return frameLength % 2 == 0 ? Method::realInput : Method::complexInput;
}

bool QMSpectrum::plan (int frameLength, int bins) { return plan (frameLength, bins, methodFor (frameLength)); }

bool QMSpectrum::plan (int frameLength, int bins, Method methodToUse)
{
    // This sets method to none, so every early return below leaves the object unplanned.
    release();
    n = frameLength;
    k = std::clamp (bins, 1, frameLength / 2 + 1);

    switch (methodToUse)
    {
        case Method::realInput:
            if (n % 2 != 0)
                return false;
            // KissFFT is the fallback when QMFourier refuses N / 2: 1200 halves to 600, which
            // still contains 5.
            if (! realFourier.plan (n, k) && (realPlan = kiss_fftr_alloc (n, 0, nullptr, nullptr)) == nullptr)
                return false;
            // kiss_fftr writes all N / 2 + 1 bins even when K is smaller.
            output.resize ((size_t) (n / 2 + 1));
            break;

        case Method::complexInput:
            if ((complexPlan = kiss_fft_alloc (n, 0, nullptr, nullptr)) == nullptr)
                return false;
            input.resize ((size_t) n);
            output.resize ((size_t) n);
            break;

        case Method::chirpZ:
            if (! chirpFourier.plan (n, k))
                return false;
            output.resize ((size_t) k);
            break;

        case Method::none:
            return false;
    }

    method = methodToUse;
    return true;
}

void QMSpectrum::release() noexcept
{
    if (complexPlan != nullptr)
        kiss_fft_free (complexPlan);
    if (realPlan != nullptr)
        kiss_fftr_free (realPlan);
    complexPlan = nullptr;
    realPlan = nullptr;
    // usesFourier() asks these objects, not method, so they must not outlive their route.
    realFourier = QMRealFourier();
    chirpFourier = QMChirpFourier();
    method = Method::none;
}

const QMBin* QMSpectrum::transform (const float* frame) noexcept
{
    switch (method)
    {
        case Method::realInput:
            // Writes float pairs straight across the bins, relying on the layout asserted above.
            if (realFourier.isPlanned())
                realFourier.forward (frame, &output[0].r);
            else
                kiss_fftr (realPlan, frame, reinterpret_cast<kiss_fft_cpx*> (output.data()));
            break;

        case Method::complexInput:
            for (size_t i = 0; i < (size_t) n; ++i)
                input[i] = { frame[i], 0.0f };
            kiss_fft (complexPlan, reinterpret_cast<const kiss_fft_cpx*> (input.data()), reinterpret_cast<kiss_fft_cpx*> (output.data()));
            break;

        case Method::chirpZ:
            chirpFourier.forward (frame, &output[0].r);
            break;

        case Method::none:
            break;
    }
    return output.data();
}
} // namespace pse
