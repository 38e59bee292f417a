#include "QMSimd.h"

#include "simd/QMCpuTarget.h"
#include "simd/QMSimdKernels.h"

// The one place that chooses the kernels: the best table the processor runs, found once at start-up.

namespace pse::simd
{
namespace
{
    Level detectBestLevel() noexcept
    {
#if QM_X86_64
        __builtin_cpu_init();
        if (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma"))
            return Level::avx2;
#endif
        return Level::portable;
    }

    const Kernels& kernelsFor (Level level) noexcept
    {
        switch (level)
        {
#if QM_X86_64
            case Level::avx2:
                return avx2::kernels;
#endif
            default:
                return portable::kernels;
        }
    }

    const Level bestLevel = detectBestLevel();

    // Constant-initialised to the portable kernels, so a call before start-up's choice below is still
    // served; set once at start-up, and changed after that only by the test seam while nothing processes.
    Level level = Level::portable;
    const Kernels* active = &portable::kernels;

    void use (Level chosen) noexcept
    {
        level = chosen;
        active = &kernelsFor (chosen);
    }

    [[maybe_unused]] const bool chosenAtStartUp = (use (bestLevel), true);
} // namespace

Level getLevel() noexcept
{
    return level;
}

void setVectorPathsEnabled (bool enabled) noexcept
{
    use (enabled ? bestLevel : Level::portable);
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
} // namespace pse::simd
