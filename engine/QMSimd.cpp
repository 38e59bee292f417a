#include "QMSimd.h"

#include "simd/QMCpuTarget.h"
#include "simd/QMSimdKernels.h"

#include <algorithm>

// The one place that chooses the kernels: the best table the processor runs, found once at start-up.

namespace pse::simd
{
namespace
{
    Level detectBestLevel() noexcept
    {
#if QM_X86_64
        __builtin_cpu_init();
        const bool avx2 = __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
        if (avx2 && __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512vl") && __builtin_cpu_supports ("avx512dq"))
            return Level::avx512;
        if (avx2)
            return Level::avx2;
#endif
        return Level::portable;
    }

#if QM_X86_64
    /** AVX2's table with AVX-512's own kernels in it. */
    Kernels makeAvx512Kernels() noexcept
    {
        auto kernels = avx2::kernels;
        avx512::addKernels (kernels);
        return kernels;
    }
#endif

    const Kernels& kernelsFor (Level level) noexcept
    {
        switch (level)
        {
#if QM_X86_64
            case Level::avx512:
            {
                static const Kernels avx512Kernels = makeAvx512Kernels();
                return avx512Kernels;
            }
            case Level::avx2:
                return avx2::kernels;
#endif
            default:
                return portable::kernels;
        }
    }

    const Level bestLevel = detectBestLevel();

    // What start-up runs: AVX-512's products measured no faster than AVX2's on the processors tried
    // (docs/performance.md), so AVX2 stays in use until they do; setLevel reaches AVX-512 for the
    // benchmarks and the tests.
    const Level startUpLevel = std::min (bestLevel, Level::avx2);

    // Constant-initialised to the portable kernels, so a call before start-up's choice below is still
    // served; set once at start-up, and changed after that only by the test seam while nothing processes.
    Level level = Level::portable;
    const Kernels* active = &portable::kernels;

    void use (Level chosen) noexcept
    {
        level = chosen;
        active = &kernelsFor (chosen);
    }

    [[maybe_unused]] const bool chosenAtStartUp = (use (startUpLevel), true);
} // namespace

Level getLevel() noexcept
{
    return level;
}

Level getBestLevel() noexcept
{
    return bestLevel;
}

void setLevel (Level wanted) noexcept
{
    use (std::min (wanted, bestLevel));
}

void setVectorPathsEnabled (bool enabled) noexcept
{
    use (enabled ? startUpLevel : Level::portable);
}

float dot (const float* a, const float* b, int n) noexcept
{
    return active->dot (a, b, n);
}

void matrixVector (const float* w, const float* x, float* y, int rows, int columns) noexcept
{
    active->matrixVector (w, x, y, rows, columns);
}

void convolve3 (const float* kernel, const float* x, float* y, int inChannels, int outChannels, int stride, int inPositions, int outPositions, const Activation& activation, float* scratch) noexcept
{
    active->convolve3 (kernel, x, y, inChannels, outChannels, stride, inPositions, outPositions, activation, scratch);
}

void temporalRow (const float* p, const float* c, const float* wp, const float* wc, float bias, float negative, float shift, float positive, float* out, int positions) noexcept
{
    active->temporalRow (p, c, wp, wc, bias, negative, shift, positive, out, positions);
}

void sigmoid (float* x, int n) noexcept
{
    active->sigmoid (x, n);
}

void tanh (float* x, int n) noexcept
{
    active->tanh (x, n);
}

void gelu (float* x, int n) noexcept
{
    active->gelu (x, n);
}

void log1p (float* x, int n) noexcept
{
    active->log1p (x, n);
}

void layerNorm (const float* in, float* out, const float* gamma, const float* beta, int n, float epsilon) noexcept
{
    active->layerNorm (in, out, gamma, beta, n, epsilon);
}

void gatedUnit (const float* z, const float* bias, const float* x, float* y, int width) noexcept
{
    active->gatedUnit (z, bias, x, y, width);
}

void depthwise3 (const float* taps, const float* bias, const float* x, const float* dOld, const float* twoDOld, float* u, int width) noexcept
{
    active->depthwise3 (taps, bias, x, dOld, twoDOld, u, width);
}

void lstmCell (float* g, const float* gh, const float* inputBias, const float* hiddenBias, float* cell, float* hidden, int width) noexcept
{
    active->lstmCell (g, gh, inputBias, hiddenBias, cell, hidden, width);
}
} // namespace pse::simd
