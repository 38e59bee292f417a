#pragma once

#include "QMRenderLimits.h"
#include "QMRenderProbes.h"
#include "QMResampler.h"

#include "QMDereverbEngine.h"

#include <cmath>
#include <memory>
#include <vector>

namespace qm::render
{
/** The supported rate nearest the file's (by ratio, so 16 kHz goes to 44.1 rather than 8 kHz). */
inline int nearestRate (const std::vector<int>& rates, double rate)
{
    int best = 0;
    for (auto r : rates)
        if (best == 0 || std::abs (std::log (r / rate)) < std::abs (std::log (best / rate)) - 1.0e-9)
            best = r;
    return best;
}

/** Samples in order, appended at the back and taken from the front; the taken ones are dropped in
    pieces, so that it holds about what is waiting and not what has passed. */
class SampleQueue
{
public:
    size_t size() const noexcept { return samples.size() - front; }
    float* data() noexcept { return samples.data() + front; }

    void append (const float* x, size_t n) { samples.insert (samples.end(), x, x + n); }
    void appendSilence (size_t n) { samples.resize (samples.size() + n, 0.0f); }

    void drop (size_t n)
    {
        front += n;
        if (front >= samples.size() / 2)
        {
            samples.erase (samples.begin(), samples.begin() + (std::ptrdiff_t) front);
            front = 0;
        }
    }

private:
    std::vector<float> samples;
    size_t front = 0;
};

/** One channel's way through its own engine: straight through at the file's rate, or converted to
    the engine's rate, processed and converted back. The file's samples go in as they are decoded
    and come out, processed, in order and never more than the file's length. The engine sees the
    same calls as when the whole channel is at hand (blocks of blockSize from the channel's start,
    conversions in pieces of the same size), so the output does not depend on how the file is read.
    The rendering thread calls everything. */
class ChannelChain
{
public:
    ChannelChain (std::unique_ptr<pse::QMDereverbEngine> engineToUse, std::unique_ptr<StoredResults> storedToUse, int blockSizeToUse, size_t lengthToUse, double rate, double engineRate)
        : engine (std::move (engineToUse)), stored (std::move (storedToUse)), blockSize ((size_t) blockSizeToUse), length (lengthToUse)
    {
        if (engineRate != rate)
        {
            up = std::make_unique<Resampler> (rate, engineRate);
            down = std::make_unique<Resampler> (engineRate, rate);
            atEngineRate.resize ((size_t) std::ceil ((double) piece * engineRate / rate) + 64);
            back.resize (2 * piece + 64);
        }
    }

    /** False when the rate conversion could not be set up. */
    bool isReady() const { return up == nullptr || (up->isReady() && down->isReady()); }

    pse::QMDereverbEngine& getEngine() { return *engine; }

    /** Takes the next n samples of the channel (inputEnded once the last have been given) and
        processes what can be processed. */
    void push (const float* samples, size_t n, bool inputEnded)
    {
        if (up == nullptr)
        {
            waiting.append (samples, n);
            while (waiting.size() - ready >= blockSize || (inputEnded && waiting.size() > ready))
            {
                const auto count = std::min (blockSize, waiting.size() - ready);
                engine->process (waiting.data() + ready, (int) count);
                ready += count;
            }
            return;
        }
        waiting.append (samples, n);
        while (! finished && (waiting.size() >= piece || inputEnded))
            convertPiece();
        if (finished)
            waiting.drop (waiting.size());
    }

    /** The file turned out shorter than it said: it ends after newLength samples (no more than were pushed). */
    void endAt (size_t newLength) { length = std::min (length, newLength); }

    /** The processed samples that can be taken. */
    size_t available() const { return up == nullptr ? ready : done.size(); }
    float* output() { return up == nullptr ? waiting.data() : done.data(); }

    void take (size_t n)
    {
        if (up == nullptr)
        {
            waiting.drop (n);
            ready -= n;
        }
        else
            done.drop (n);
    }

    /** Silence after the converted output when the conversion gave fewer samples than the file's
        length (at most one, from rounding). */
    void padTo (size_t samplesStillOwed)
    {
        if (available() < samplesStillOwed)
            (up == nullptr ? waiting : done).appendSilence (samplesStillOwed - available());
        if (up == nullptr)
            ready = waiting.size();
    }

private:
    /** One piece to the engine's rate, through the engine and back. Each conversion only answers for
        input it has taken; once the input has ended the filters are flushed. */
    void convertPiece()
    {
        const auto take = std::min (piece, waiting.size()); // 0 once the input has ended: flushes
        size_t consumed = 0;
        const auto made = up->process (waiting.data(), take, consumed, atEngineRate.data(), atEngineRate.size());
        waiting.drop (consumed);
        for (size_t pos = 0; pos < made; pos += blockSize)
            engine->process (atEngineRate.data() + pos, (int) std::min (blockSize, made - pos));

        // Back to the file's rate; once everything has passed the engine, the second filter is flushed.
        const bool flushing = take == 0 && made == 0;
        size_t fed = 0;
        bool moved = false;
        while (flushing || fed < made)
        {
            size_t taken = 0;
            const auto written = down->process (atEngineRate.data() + fed, flushing ? 0 : made - fed, taken, back.data(), back.size());
            fed += taken;
            const auto keep = std::min (written, length - out);
            done.append (back.data(), keep);
            out += keep;
            moved = moved || written > 0 || taken > 0;
            if (written == 0 && taken == 0)
                break;
        }
        finished = out >= length || (flushing && ! moved);
    }

    std::unique_ptr<pse::QMDereverbEngine> engine;
    std::unique_ptr<StoredResults> stored; // the engine's frame analyser, when results are replayed
    const size_t blockSize;
    size_t length;
    std::unique_ptr<Resampler> up, down;
    SampleQueue waiting; // at the file's rate: not yet processed (after the first `ready`, straight through) or not yet converted
    SampleQueue done; // converted back and processed
    size_t ready = 0; // straight through: the samples at the front of waiting that have been processed
    size_t out = 0; // converted: the samples given to done in all
    bool finished = false;
    std::vector<float> atEngineRate, back;
};
} // namespace qm::render
