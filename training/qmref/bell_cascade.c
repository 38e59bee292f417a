/* The Full engine's 128 state-variable bells in series, sample by sample in float32, and the adjoint
   of that recursion, for training through the exact filters.

   Layout: batch innermost, LANES clips at a time (the caller pads the batch), so that the independent
   clips fill the vector lanes.
     x      [n][b]            input samples
     tgt    [m][4][k][b]      coefficient targets (m1, a1, a2, a3) set at each hop boundary m
     y      [n][b]            cascade output (before the broadband gain)
     states [n][k][3][b]      per sample and band: input u and the integrators ic1, ic2 before the update
   The boundary of hop m (m >= 1) falls on sample m * hop - 1; from it, the coefficients move to their
   targets in hop equal steps, one per sample, added before the sample is filtered. Before the first
   boundary they hold tgt[0]. */

#include <stddef.h>
#include <string.h>

#define BANDS 128
#define LANES 8

typedef float lanes __attribute__ ((vector_size (LANES * sizeof (float)), aligned (4)));

/* Index of the LANES values of coefficient c of band k at hop m, in the layout above. */
static size_t at4 (size_t m, int c, int k)
{
    return ((m * 4 + (size_t) c) * BANDS + (size_t) k) * LANES;
}

static lanes load (const float* p)
{
    lanes v;
    memcpy (&v, p, sizeof v);
    return v;
}

static void store (float* p, lanes v)
{
    memcpy (p, &v, sizeof v);
}

/* Hop index and the weight of its target for sample i. */
static void ramp_position (long i, int hop, long numHops, long* m, float* w)
{
    long mm = (i + 1) / hop;
    long j = i + 1 - mm * hop; /* 0 at the boundary sample */
    if (mm >= numHops)
    {
        mm = numHops - 1;
        j = hop - 1;
    }
    *m = mm;
    *w = mm == 0 ? 1.0f : (float) (j + 1) / (float) hop;
}

void cascade_forward (const float* x, const float* tgt, float* y, float* states, long n, long numHops, int hop)
{
    static __thread lanes coef[4][BANDS], inc[4][BANDS], ic1[BANDS], ic2[BANDS];
    const lanes zero = { 0 };
    for (int k = 0; k < BANDS; ++k)
    {
        ic1[k] = ic2[k] = zero;
        for (int c = 0; c < 4; ++c)
        {
            coef[c][k] = load (tgt + at4 (0, c, k));
            inc[c][k] = zero;
        }
    }

    int counter = 0;
    long hopIndex = 0;
    const float perStep = 1.0f / (float) hop;
    for (long i = 0; i < n; ++i)
    {
        if ((i + 1) % hop == 0 && hopIndex + 1 < numHops)
        {
            /* A hop boundary: increments toward the new targets, as the engine computes them. */
            ++hopIndex;
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < BANDS; ++k)
                    inc[c][k] = (load (tgt + at4 ((size_t) hopIndex, c, k)) - coef[c][k]) * perStep;
            counter = hop;
        }
        lanes u = load (x + (size_t) i * LANES);
        float* st = states + (size_t) i * BANDS * 3 * LANES;
        for (int k = 0; k < BANDS; ++k)
        {
            float* s = st + (size_t) k * 3 * LANES;
            if (counter > 0)
                for (int c = 0; c < 4; ++c)
                    coef[c][k] += inc[c][k];
            store (s, u);
            store (s + LANES, ic1[k]);
            store (s + 2 * LANES, ic2[k]);
            const lanes hp = u - ic2[k];
            const lanes bp = coef[1][k] * ic1[k] + coef[2][k] * hp;
            const lanes lp = ic2[k] + coef[2][k] * ic1[k] + coef[3][k] * hp;
            ic1[k] = 2.0f * bp - ic1[k];
            ic2[k] = 2.0f * lp - ic2[k];
            u = u + coef[0][k] * bp;
        }
        if (counter > 0)
            --counter;
        store (y + (size_t) i * LANES, u);
    }
}

/* gy [n][b]: gradient of the loss at y. Writes gtgt [m][4][k][b] (zeroed here) and gx [n][b]. The
   coefficients are taken as exact linear ramps between consecutive targets (the forward's running
   sums differ from them only by rounding). */
void cascade_backward (const float* tgt, const float* states, const float* gy, float* gtgt, float* gx, long n,
                       long numHops, int hop)
{
    static __thread lanes gc1[BANDS], gc2[BANDS];
    const lanes zero = { 0 };
    for (int k = 0; k < BANDS; ++k)
        gc1[k] = gc2[k] = zero;
    memset (gtgt, 0, sizeof (float) * (size_t) numHops * 4 * BANDS * LANES);

    for (long i = n - 1; i >= 0; --i)
    {
        long m;
        float w;
        ramp_position (i, hop, numHops, &m, &w);
        const long prev = m > 0 ? m - 1 : 0;
        const float v = 1.0f - w;
        lanes gu = load (gy + (size_t) i * LANES);
        const float* st = states + (size_t) i * BANDS * 3 * LANES;
        for (int k = BANDS - 1; k >= 0; --k)
        {
            const float* s = st + (size_t) k * 3 * LANES;
            lanes cf[4];
            for (int c = 0; c < 4; ++c)
                cf[c] = v * load (tgt + at4 ((size_t) prev, c, k)) + w * load (tgt + at4 ((size_t) m, c, k));
            const lanes u = load (s), c1 = load (s + LANES), c2 = load (s + 2 * LANES);
            const lanes hp = u - c2;
            const lanes bp = cf[1] * c1 + cf[2] * hp;
            const lanes gbp = cf[0] * gu + 2.0f * gc1[k];
            const lanes glp = 2.0f * gc2[k];
            const lanes ghp = cf[2] * gbp + cf[3] * glp;
            const lanes gcf[4] = { bp * gu, c1 * gbp, hp * gbp + c1 * glp, hp * glp };
            for (int c = 0; c < 4; ++c)
            {
                float* now = gtgt + at4 ((size_t) m, c, k);
                float* before = gtgt + at4 ((size_t) prev, c, k);
                store (now, load (now) + w * gcf[c]);
                store (before, load (before) + v * gcf[c]);
            }
            gc1[k] = cf[1] * gbp + cf[2] * glp - gc1[k];
            gc2[k] = glp - ghp - gc2[k];
            gu = gu + ghp;
        }
        store (gx + (size_t) i * LANES, gu);
    }
}
