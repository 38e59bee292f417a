/*
 * Turns a real frame into its lowest frequency bins by one of three transforms, picked from the
 * prime factors of the frame length. Planning does the allocating and sets the method last, so a
 * failed plan leaves the object unplanned. The transform then just follows that method and writes
 * into one output buffer, which the next call overwrites.
 */
#include "QMSpectrum.h"

#include <algorithm>

namespace pse
{
static_assert (sizeof (kiss_fft_cpx) == 2 * sizeof (float), "the transforms write bins as (re, im) pairs of floats");

namespace
{
    /** True if n has no prime factor other than 2, 3 and 5. */
    bool hasOnlySmallFactors (int n) noexcept
    {
        // Strips each factor until it no longer divides: 1536 ends at 1, while 1411 stays 1411 and
        // fails. n must be at least 1, as 0 would divide forever.
        for (const int p : { 2, 3, 5 })
            while (n % p == 0)
                n /= p;
        return n == 1;
    }
} // namespace

QMSpectrum::~QMSpectrum() { release(); }

QMSpectrum::Method QMSpectrum::methodFor (int frameLength) noexcept
{
    if (! hasOnlySmallFactors (frameLength))
        return Method::chirpZ;
    return frameLength % 2 == 0 ? Method::realInput : Method::complexInput;
}

bool QMSpectrum::plan (int frameLength, int bins) { return plan (frameLength, bins, methodFor (frameLength)); }

bool QMSpectrum::plan (int frameLength, int bins, Method methodToUse)
{
    release();
    n = frameLength;
    k = std::clamp (bins, 1, frameLength / 2 + 1);

    switch (methodToUse)
    {
        case Method::realInput:
            if (n % 2 != 0)
                return false;
            // KissFFT is the fallback for even lengths that the first plan refuses, such as 1920,
            // whose half, 960, contains a 5.
            if (! realFourier.plan (n, k) && (realPlan = kiss_fftr_alloc (n, 0, nullptr, nullptr)) == nullptr)
                return false;
            // kiss_fftr writes all N/2 + 1 bins, however few the caller reads.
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
    // Nulled so that a second release, such as the destructor's, frees nothing twice.
    complexPlan = nullptr;
    realPlan = nullptr;
    realFourier = QMRealFourier();
    chirpFourier = QMChirpFourier();
    method = Method::none;
}

const kiss_fft_cpx* QMSpectrum::transform (const float* frame) noexcept
{
    switch (method)
    {
        case Method::realInput:
            if (realFourier.isPlanned())
                realFourier.forward (frame, &output[0].r);
            else
                kiss_fftr (realPlan, frame, output.data());
            break;

        case Method::complexInput:
            for (size_t i = 0; i < (size_t) n; ++i)
                input[i] = { frame[i], 0.0f };
            kiss_fft (complexPlan, input.data(), output.data());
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
