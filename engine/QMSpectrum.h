#pragma once

#include "QMFourier.h"

#include <vector>

// KissFFT's plans, opaque here: only QMSpectrum.cpp includes KissFFT.
struct kiss_fft_state;
struct kiss_fftr_state;

namespace pse
{
/** One bin of a spectrum: real and imaginary part. */
struct QMBin
{
    float r, i;
};

/** The first K bins of the forward DFT of a real frame of N samples (2 ≤ N ≤ 3072), as the features of
    both engines read it.

    The transform is chosen per frame length when the plan is made. Even frame lengths whose half has no
    prime factor but 2 and 3 (every row's: 1536, 3072, 1024, 2048) use the real-input transform on
    QMFourier's vectorised passes. Other lengths whose prime factors KissFFT has fast butterflies for
    (2, 3, 5) use KissFFT: the real-input transform for even N, the complex one for odd N. Any other
    length (1411 = 17 × 83 at 44.1 kHz, for example) would run KissFFT's generic radix, which costs
    O(N · p) for a prime factor p; those use Bluestein's chirp-z form instead (QMChirpFourier), which
    gives just the K bins from two transforms of a length M ≥ N + K − 1. Every method equals the direct
    transform within float rounding (a few 1e-7 of the spectrum's peak). */
class QMSpectrum
{
public:
    enum class Method
    {
        none,
        realInput, ///< real-input transform of length N (even N)
        complexInput, ///< KissFFT complex transform of length N
        chirpZ ///< Bluestein over a transform of length M = 2^a · 3^b
    };

    QMSpectrum() = default;
    ~QMSpectrum();
    QMSpectrum (const QMSpectrum&) = delete;
    QMSpectrum& operator= (const QMSpectrum&) = delete;

    /** Message thread, at row selection: frame length N (2 … 3072) and the number of bins read
        (1 … N/2 + 1). Allocates; false if a plan cannot be allocated (nothing is planned then). */
    bool plan (int frameLength, int bins);

    /** Plans the given method regardless of the frame length (tests compare the methods). */
    bool plan (int frameLength, int bins, Method method);

    void release() noexcept;
    bool isPlanned() const noexcept { return method != Method::none; }
    Method getMethod() const noexcept { return method; }

    /** True if the planned method runs on QMFourier's passes rather than KissFFT's. */
    bool usesFourier() const noexcept { return realFourier.isPlanned() || chirpFourier.isPlanned(); }

    /** Worker or audio thread: the DFT of N real samples; returns bins 0 … K − 1, valid until the next
        call. Never allocates. */
    const QMBin* transform (const float* frame) noexcept;

    /** The method plan() picks for a frame length. */
    static Method methodFor (int frameLength) noexcept;

private:
    Method method = Method::none;
    int n = 0, k = 0;
    kiss_fft_state* complexPlan = nullptr;
    kiss_fftr_state* realPlan = nullptr;
    QMRealFourier realFourier;
    QMChirpFourier chirpFourier;

    // The complex transform's input (N), and the bins of every method.
    std::vector<QMBin> input, output;
};
} // namespace pse
