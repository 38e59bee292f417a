/*
 * Computes the network's building blocks one float at a time, in buffers the caller owns and
 * sizes, and keeps no state between calls. Weight matrices are row-major, and multi-channel
 * signals store each channel's positions contiguously. Larger kernels build on smaller ones: the
 * matrix product on the dot product, the LSTM step on the sigmoid and tanh loops, the convolution
 * on a shared bias and activation pass. Callers reach them through the table at the end; two also
 * have external linkage, so vector kernels can call them directly.
 */
#include "simd/QMSimdKernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

// The portable kernels: the reference loops, summed in index order.

namespace pse::simd::portable
{
namespace
{
    float dot (const float* a, const float* b, int n) noexcept
    {
        float sum = 0.0f;
        for (int i = 0; i < n; ++i)
            sum += a[i] * b[i];
        return sum;
    }

    // y must not overlap x, since every row reads all of x after earlier results are written. The
    // cast widens the row offset before the multiplication, so a large matrix cannot overflow int.
    void matrixVector (const float* w, const float* x, float* y, int rows, int columns) noexcept
    {
        for (int r = 0; r < rows; ++r)
            y[r] = dot (w + (std::ptrdiff_t) r * columns, x, columns);
    }

    void applyActivation (const Activation& a, float* y, int channels, int positions) noexcept
    {
        for (int q = 0; q < channels; ++q)
        {
            float* row = y + q * positions;
            const auto b = a.bias[q];

            // A null negative slope means bias only; shift and positive are then not read.
            if (a.negative == nullptr)
            {
                for (int k = 0; k < positions; ++k)
                    row[k] = row[k] + b;
                continue;
            }

            for (int k = 0; k < positions; ++k)
                row[k] = activate (row[k] + b, a.negative[q], a.shift[q], a.positive[q]);
        }
    }

    // No padding: output k reads inputs stride * k to stride * k + 2. With stride 2 and 4 outputs
    // the last read is 2 * 3 + 2 = 8, so each input channel needs at least 9 positions.
    void convolve3Reference (const float* kernel, const float* x, float* y, int inChannels, int outChannels, int stride, int inPositions, int outPositions, const Activation& activation) noexcept
    {
        for (int o = 0; o < outChannels; ++o)
        {
            float* out = y + o * outPositions;
            std::fill (out, out + outPositions, 0.0f);

            for (int i = 0; i < inChannels; ++i)
            {
                // Three taps per input channel, grouped by output: with 4 inputs, o = 1 and i = 2
                // start at (4 + 2) * 3 = 18.
                const float* w = kernel + (o * inChannels + i) * 3;
                const float* in = x + i * inPositions;

                for (int j = 0; j < 3; ++j)
                {
                    const auto wj = w[j];
                    const float* src = in + j;
                    for (int k = 0; k < outPositions; ++k)
                        out[k] += wj * src[stride * k];
                }
            }
        }

        applyActivation (activation, y, outChannels, outPositions);
    }

    // Adds c back as a residual. out must not overlap p or c, because position k + 1 still reads
    // their values at k.
    void temporalRow (const float* p, const float* c, const float* wp, const float* wc, float bias, float negative, float shift, float positive, float* out, int positions) noexcept
    {
        for (int k = 0; k < positions; ++k)
            out[k] = c[k] + activate (depthwiseAt (p, c, wp, wc, k, positions - 1) + bias, negative, shift, positive);
    }

    void sigmoid (float* x, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            x[i] = 1.0f / (1.0f + std::exp (-x[i]));
    }

    void tanh (float* x, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            x[i] = std::tanh (x[i]);
    }

    void gelu (float* x, int n) noexcept
    {
        // 0.70710677 is 1/√2 in single precision.
        for (int i = 0; i < n; ++i)
            x[i] = (std::erf (x[i] * 0.70710677f) + 1.0f) * x[i] * 0.5f;
    }

    void log1p (float* x, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            x[i] = std::log1p (x[i]);
    }

    // The variance divides by n, and epsilon under the root keeps constant input finite. Input {1,
    // 3} has mean 2 and variance 1, giving about -1 and 1 before gamma and beta.
    void layerNorm (const float* in, float* out, const float* gamma, const float* beta, int n, float epsilon) noexcept
    {
        float sum = 0.0f;
        for (int i = 0; i < n; ++i)
            sum += in[i];
        const float mean = sum / (float) n;

        float squares = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            const float centred = in[i] - mean;
            squares += centred * centred;
        }
        const float variance = squares / (float) n;
        const float inverse = 1.0f / std::sqrt (variance + epsilon);

        for (int i = 0; i < n; ++i)
            out[i] = (in[i] - mean) * inverse * gamma[i] + beta[i];
    }

    // z and bias hold 2 * width values: the first half is the signal, the second its gate before
    // the sigmoid.
    void gatedUnit (const float* z, const float* bias, const float* x, float* y, int width) noexcept
    {
        for (int j = 0; j < width; ++j)
        {
            const float gate = z[width + j] + bias[width + j];
            y[j] = (z[j] + bias[j]) * (1.0f / (1.0f + std::exp (-gate))) + x[j];
        }
    }

    // g is both input and workspace, four blocks of width: with width 2, the forget gate is g[2]
    // and g[3].
    void lstmCell (float* g, const float* gh, const float* inputBias, const float* hiddenBias, float* cell, float* hidden, int width) noexcept
    {
        for (int o = 0; o < 4 * width; ++o)
            g[o] = g[o] + gh[o] + inputBias[o] + hiddenBias[o];

        // In place: σ(i), σ(f), tanh(g), σ(o).
        sigmoid (g, 2 * width);
        tanh (g + 2 * width, width);
        sigmoid (g + 3 * width, width);

        for (int j = 0; j < width; ++j)
            cell[j] = g[width + j] * cell[j] + g[j] * g[2 * width + j];
        // Must follow the cell update: the output gate scales the new cell state.
        for (int j = 0; j < width; ++j)
            hidden[j] = g[3 * width + j] * std::tanh (cell[j]);
    }
} // namespace

// Either history pointer may be null on its own; its term then counts as zero.
void depthwise3 (const float* taps, const float* bias, const float* x, const float* dOld, const float* twoDOld, float* u, int width) noexcept
{
    for (int j = 0; j < width; ++j)
    {
        const float* t = taps + 3 * j;
        float v = bias[j] + t[2] * x[j];
        if (dOld != nullptr)
            v = v + t[1] * dOld[j];
        if (twoDOld != nullptr)
            v = v + t[0] * twoDOld[j];
        u[j] = v;
    }
}

void convolve3 (const float* kernel, const float* x, float* y, int inChannels, int outChannels, int stride, int inPositions, int outPositions, const Activation& activation, float*) noexcept
{
    convolve3Reference (kernel, x, y, inChannels, outChannels, stride, inPositions, outPositions, activation);
}

// Filled by position, so the order must match the fields of Kernels; swapping sigmoid and gelu,
// which share a signature, would still compile.
const Kernels kernels { dot, matrixVector, convolve3, temporalRow, sigmoid, tanh, gelu, log1p, layerNorm, gatedUnit, lstmCell, depthwise3 };
} // namespace pse::simd::portable
