#include "QMSpectrum.h"

#include <algorithm>
#include <cmath>

namespace pse
{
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

    constexpr double pi = 3.14159265358979323846;

    kiss_fft_cpx multiply (kiss_fft_cpx a, kiss_fft_cpx b) noexcept
    {
        return { a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r };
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
            if (n % 2 != 0 || (realPlan = kiss_fftr_alloc (n, 0, nullptr, nullptr)) == nullptr)
                return false;
            output.resize ((size_t) (n / 2 + 1));
            break;

        case Method::complexInput:
            if ((complexPlan = kiss_fft_alloc (n, 0, nullptr, nullptr)) == nullptr)
                return false;
            input.resize ((size_t) n);
            output.resize ((size_t) n);
            break;

        case Method::chirpZ:
        {
            m = 1;
            while (m < n + k - 1)
                m *= 2;
            complexPlan = kiss_fft_alloc (m, 0, nullptr, nullptr);
            inversePlan = kiss_fft_alloc (m, 1, nullptr, nullptr);
            if (complexPlan == nullptr || inversePlan == nullptr)
            {
                release();
                return false;
            }

            // w[j] = e^(iπj²/N), with j² reduced modulo 2N in integers so the angle stays exact.
            const auto length = (size_t) std::max (n, k);
            std::vector<double> re (length), im (length);
            for (size_t j = 0; j < length; ++j)
            {
                const auto square = (long long) j * (long long) j % (2LL * n);
                const double angle = pi * (double) square / (double) n;
                re[j] = std::cos (angle);
                im[j] = std::sin (angle);
            }

            chirp.resize (length);
            for (size_t j = 0; j < length; ++j)
                chirp[j] = { (float) re[j], (float) -im[j] };

            // The filter w[j] for j = −(N − 1) … K − 1, wrapped around M.
            input.assign ((size_t) m, { 0.0f, 0.0f });
            for (size_t j = 0; j < (size_t) k; ++j)
                input[j] = { (float) re[j], (float) im[j] };
            for (size_t j = 1; j < (size_t) n; ++j)
                input[(size_t) m - j] = { (float) re[j], (float) im[j] };

            filterSpectrum.resize ((size_t) m);
            kiss_fft (complexPlan, input.data(), filterSpectrum.data());
            const auto scale = 1.0f / (float) m;
            for (auto& v : filterSpectrum)
                v = { v.r * scale, v.i * scale };

            output.resize ((size_t) m);
            break;
        }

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
    if (inversePlan != nullptr)
        kiss_fft_free (inversePlan);
    if (realPlan != nullptr)
        kiss_fftr_free (realPlan);
    complexPlan = inversePlan = nullptr;
    realPlan = nullptr;
    method = Method::none;
}

const kiss_fft_cpx* QMSpectrum::transform (const float* frame) noexcept
{
    switch (method)
    {
        case Method::realInput:
            kiss_fftr (realPlan, frame, output.data());
            return output.data();

        case Method::complexInput:
            for (size_t i = 0; i < (size_t) n; ++i)
                input[i] = { frame[i], 0.0f };
            kiss_fft (complexPlan, input.data(), output.data());
            return output.data();

        case Method::chirpZ:
            // X[k] = conj (w[k]) · Σ x[j] conj (w[j]) w[k − j]: a convolution with the chirp, done as a
            // product of spectra.
            for (size_t j = 0; j < (size_t) n; ++j)
                input[j] = { frame[j] * chirp[j].r, frame[j] * chirp[j].i };
            std::fill (input.begin() + n, input.end(), kiss_fft_cpx { 0.0f, 0.0f });

            kiss_fft (complexPlan, input.data(), output.data());
            for (size_t j = 0; j < (size_t) m; ++j)
                output[j] = multiply (output[j], filterSpectrum[j]);
            kiss_fft (inversePlan, output.data(), input.data());

            for (size_t j = 0; j < (size_t) k; ++j)
                output[j] = multiply (input[j], chirp[j]);
            return output.data();

        case Method::none:
            break;
    }
    return output.data();
}
} // namespace pse
