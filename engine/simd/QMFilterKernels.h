#pragma once

// The band filters' vector kernels per instruction set, for QLiteFilterBank and QFullFilterBank, which
// run their scalar loops themselves and pick these by simd::getLevel(). Not part of the engine's interface.

namespace pse::filters
{
/** AVX2; only in x86-64 builds (QM_X86_64). */
namespace avx2
{
    /** Lite: n samples in place through the 24 band-pass biquads, with coefficients as five rows of 24
        bands (b0, b1, b2, a1, a2), 32-byte aligned; gains and increments hold the broadband term first,
        then the 24 bands; s1 and s2 are the bands' states. With ramp, each sample first adds the increments before each sample. */
    void bandLanes (bool ramp, float* x, int n, const float* coefficients, float* gains, const float* increments, float* s1, float* s2) noexcept;

    /** Full: bells per pass of bellWavefront. */
    inline constexpr int wavefrontLanes = 32; // four vectors of eight

    /** Full: n samples in place through 32 consecutive bells, whose four coefficient rows, increments and
        two state rows start at the given pointers (32-byte aligned); with ramp, each sample first adds the
        increments to the coefficients. */
    void bellWavefront (bool ramp, float* x, int n, float* const coefficients[4], const float* const increments[4], float* const states[2]) noexcept;
} // namespace avx2
} // namespace pse::filters
