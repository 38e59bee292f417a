#pragma once

#include <cstddef>
#include <vector>

namespace pse
{
/** The forward complex DFT of one fixed length N = 2^a · 3^b, X[k] = Σ x[j] e^(−2πijk/N), on split
    arrays (real parts in one, imaginary parts in the other).

    It runs as Stockham passes (each pass reads one buffer and writes the other in natural order, so no
    bit reversal is needed): radix 4 while four divides what is left, then 2, then 3. Each pass runs an
    AVX2 kernel over eight values at a time where its shape allows (QMSimd decides whether the processor
    has it) and a portable loop otherwise. The twiddle factors are computed in double and stored as
    float, so the results are as close to the exact transform as a float FFT gets (a few 1e-7 of the
    spectrum's peak). */
class QMFourier
{
public:
    /** True for N ≥ 1 with no prime factor other than 2 and 3. */
    static bool supports (int length) noexcept;

    /** Message thread: plans length N. Allocates; false (and nothing planned) if N is not supported. */
    bool plan (int length);

    int size() const noexcept { return n; }

    /** Worker or audio thread: transforms re and im (N values each) in place. Never allocates. */
    void forward (float* re, float* im) noexcept;

private:
    struct Pass
    {
        int radix = 0;
        int m = 0; ///< sub-transforms left after this pass: the current length is radix · m
        int s = 0; ///< stride: the product of the earlier passes' radices
        std::size_t twiddle = 0; ///< (radix − 1) pairs of m values (re, im) per p, in twiddles
        std::size_t lanes = 0; ///< for s < 8: the same for each of the s · m lanes, in laneTwiddles
    };

    int n = 0;
    std::vector<Pass> passes;
    std::vector<float> twiddles, laneTwiddles, workRe, workIm;
};

/** The first K bins of the forward DFT of N real samples, for even N with N / 2 = 2^a · 3^b, through one
    complex QMFourier transform of N / 2: the even samples as its real parts and the odd ones as its
    imaginary parts, then separated. */
class QMRealFourier
{
public:
    /** Message thread: frame length N and the number of bins K (1 … N / 2 + 1). Allocates; false (and
        nothing planned) if N is odd or N / 2 is not supported. */
    bool plan (int length, int bins);

    bool isPlanned() const noexcept { return n > 0; }

    /** Worker or audio thread: bins 0 … K − 1 of the N samples at frame, written to spectrum as K pairs
        (re, im). Never allocates. */
    void forward (const float* frame, float* spectrum) noexcept;

private:
    int n = 0, k = 0;
    QMFourier half;
    // The half-length transform's data, and e^(−2πij/N) for j < K.
    std::vector<float> re, im, rotationRe, rotationIm;
};

/** The first K bins of the forward DFT of N real samples for any N ≥ 1, by Bluestein's chirp-z form:
    with w[j] = e^(iπj²/N), X[k] = conj (w[k]) · Σ x[j] conj (w[j]) w[k − j], a convolution with the chirp
    done as a product of spectra of length M ≥ N + K − 1 (the shortest 2^a · 3^b with a ≥ 5, so that
    every pass runs on eight values at a time), the inverse transform as the forward one of the
    conjugate. It costs two transforms of length M; for lengths with large prime factors (1411 = 17 × 83
    at 44.1 kHz) that is far less than a direct mixed-radix transform. */
class QMChirpFourier
{
public:
    /** Message thread: frame length N and the number of bins K (1 … N / 2 + 1). Allocates; false (and
        nothing planned) if N < 1. */
    bool plan (int length, int bins);

    bool isPlanned() const noexcept { return n > 0; }

    /** Worker or audio thread: bins 0 … K − 1 of the N samples at frame, written to spectrum as K pairs
        (re, im). Never allocates. */
    void forward (const float* frame, float* spectrum) noexcept;

private:
    int n = 0, k = 0;
    QMFourier fourier;
    // conj (w[j]) for j < max (N, K); the chirp filter's spectrum divided by M (so the inverse needs no
    // scaling); the working arrays (M values each).
    std::vector<float> chirpRe, chirpIm, filterRe, filterIm, re, im;
};
} // namespace pse
