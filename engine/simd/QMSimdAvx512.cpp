#include "simd/QMCpuTarget.h"
#include "simd/QMSimdKernels.h"

#include <cstddef>

// The AVX-512 kernels: the products of the dense layers, sixteen columns per step. Every other kernel is
// AVX2's. Sums run in another order than AVX2's, so results differ from it by a few units in the last place.

#if QM_X86_64
namespace pse::simd::avx512
{
namespace
{
    QM_TARGET_AVX512 void matrixVector (const float* w, const float* x, float* y, int rows, int columns) noexcept
    {
        // Eight rows at a time: one accumulator per row, each load of x serves all eight, the last
        // columns under a mask; the eight sums are reduced together into one vector.
        const int vectorColumns = columns & ~15;
        const auto tail = (__mmask16) ((1u << (columns - vectorColumns)) - 1u);
        int r = 0;
        for (; r + 8 <= rows; r += 8)
        {
            const float* row[8];
            __m512 acc[8];
            for (int q = 0; q < 8; ++q)
            {
                row[q] = w + (std::ptrdiff_t) (r + q) * columns;
                acc[q] = _mm512_setzero_ps();
            }

            for (int c = 0; c < vectorColumns; c += 16)
            {
                const auto xv = _mm512_loadu_ps (x + c);
                for (int q = 0; q < 8; ++q)
                    acc[q] = _mm512_fmadd_ps (_mm512_loadu_ps (row[q] + c), xv, acc[q]);
            }
            if (tail != 0)
            {
                const auto xv = _mm512_maskz_loadu_ps (tail, x + vectorColumns);
                for (int q = 0; q < 8; ++q)
                    acc[q] = _mm512_fmadd_ps (_mm512_maskz_loadu_ps (tail, row[q] + vectorColumns), xv, acc[q]);
            }

            __m256 h[8];
            for (int q = 0; q < 8; ++q)
                h[q] = _mm256_add_ps (_mm512_castps512_ps256 (acc[q]), _mm512_extractf32x8_ps (acc[q], 1));
            const auto h01 = _mm256_hadd_ps (h[0], h[1]), h23 = _mm256_hadd_ps (h[2], h[3]);
            const auto h45 = _mm256_hadd_ps (h[4], h[5]), h67 = _mm256_hadd_ps (h[6], h[7]);
            const auto h0123 = _mm256_hadd_ps (h01, h23), h4567 = _mm256_hadd_ps (h45, h67);
            _mm256_storeu_ps (y + r, _mm256_add_ps (_mm256_permute2f128_ps (h0123, h4567, 0x20), _mm256_permute2f128_ps (h0123, h4567, 0x31)));
        }

        for (; r < rows; ++r)
        {
            const float* row = w + (std::ptrdiff_t) r * columns;
            auto acc = _mm512_setzero_ps();
            for (int c = 0; c < vectorColumns; c += 16)
                acc = _mm512_fmadd_ps (_mm512_loadu_ps (row + c), _mm512_loadu_ps (x + c), acc);
            if (tail != 0)
                acc = _mm512_fmadd_ps (_mm512_maskz_loadu_ps (tail, row + vectorColumns), _mm512_maskz_loadu_ps (tail, x + vectorColumns), acc);
            y[r] = _mm512_reduce_add_ps (acc);
        }
    }
} // namespace

void addKernels (Kernels& kernels) noexcept
{
    kernels.matrixVector = matrixVector;
}
} // namespace pse::simd::avx512
#endif
