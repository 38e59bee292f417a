#pragma once

#include "QMAnalysisRing.h"
#include "QMAnalysisWorker.h"
#include "QMDereverbEngine.h"
#include "QMFrameQueue.h"
#include "QMFraming.h"
#include "QMResultExchange.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace pse
{
/** The sample path of one engine: every input sample enters the analysis ring (with BlocksDc, through
    a one-pole DC blocker first); at each hop boundary the newest frame goes to the worker and the newest
    result comes back (or, without a worker, the frame is analysed on the spot); the samples between two
    boundaries pass the filters in one piece.

    Client is the engine. It provides, for the thread that runs each:
      void filterHop (float* samples, int n);              audio thread: n samples in place within one hop
      void analyse (const float* frame, float* result);    the analysing thread: features then network
      void apply (const float* result);                    audio thread: at a hop boundary
    and the shared state of the engine interface: behind, droppedFrames, awaitResults, blockAnalysis.

    Threads: process on the audio thread; configure, reset, startWorker and stopWorker on the processor's
    threads while no audio is processed. */
template <class Client, int ResultSize, bool BlocksDc>
class QMHopPath
{
public:
    explicit QMHopPath (Client& owner) noexcept : client (owner) {}

    /** Frame length N (2 … 3072) and hop H (1 … N − 1) in samples, and the DC blocker's coefficient. */
    void configure (int frameSamples, int hopSamples, float dcCoefficient) noexcept
    {
        dcR = dcCoefficient;
        ring.configure (frameSamples, hopSamples);
        queue.configure (frameSamples);
    }

    /** A clean real-time state: the ring, the DC blocker, the queue, the exchange and the stamps. */
    void reset() noexcept
    {
        ring.reset();
        dcX1 = dcY1 = 0.0f;
        queue.reset();
        results.reset();
        nextFrameStamp = 1;
        lastQueuedStamp = 0;
        appliedStamp = 0;
        completedStamp.store (0);
        hasDeferredResult = false;
        blockInline = false;
    }

    /** Starts the worker; frames go to it from now on. False (and inline analysis) without a thread. */
    bool startWorker() noexcept
    {
        if (! worker.isRunning())
            workerMode = worker.start ([this] { return analyseQueuedFrame(); });
        return workerMode;
    }

    /** The stop procedure: frames are analysed inline from now on and the worker, if any, is joined.
        Never called by the worker itself. */
    void stopWorker() noexcept
    {
        workerMode = false;
        worker.stop();
    }

    /** Audio thread: samples in place. With a worker, a block longer than a hop is analysed here instead
        when the client asks for it (blockAnalysis, not offline) and the worker has finished every frame
        queued so far; otherwise the block goes to the worker as usual. */
    void process (float* samples, int numSamples) noexcept
    {
        if (! workerMode)
        {
            processInline (samples, numSamples, inlineTiming);
            return;
        }

        const auto analysis = client.blockAnalysis.load (std::memory_order_relaxed);
        const bool offline = client.awaitResults.load (std::memory_order_relaxed);

        if (analysis == QMBlockAnalysis::inStep && ! offline && isWorkerIdle())
        {
            blockInline = true;
            processBlockInStep (samples, numSamples);
            return;
        }

        blockInline = numSamples > ring.getHopLength() && analysis == QMBlockAnalysis::inlineWhenLong && ! offline
                      && isWorkerIdle();

        if (blockInline)
            processLongBlockInline (samples, numSamples);
        else
            processWithWorker (samples, numSamples);
    }

    /** Audio thread: true once the worker has handed back the result of every frame queued so far. Its
        acquire load orders everything the worker did to the network's frame state before what the audio
        thread does next. */
    bool isWorkerIdle() const noexcept { return completedStamp.load (std::memory_order_acquire) == lastQueuedStamp; }

    /** Frames that can wait for the worker at the configured frame length before one is dropped. */
    int getFrameQueueCapacity() const noexcept { return queue.getCapacity(); }

    /** Audio thread: the last block with a worker was analysed on the audio thread. */
    bool wasLastBlockInline() const noexcept { return blockInline; }

    void setInlineTiming (QMInlineTiming timing) noexcept { inlineTiming = timing; }

    bool isWorkerRunning() const noexcept { return worker.isRunning(); }
    bool isUsingWorker() const noexcept { return workerMode; }
    std::uint64_t getWorkerIdleWakeUps() const noexcept { return worker.getIdleWakeUps(); }
    void failNextWorkerStartForTesting() noexcept { worker.failNextStartForTesting(); }

private:
    /** Appends one sample to the analysis ring; true at a hop boundary. */
    bool ringInput (float x) noexcept
    {
        float v = x;
        if constexpr (BlocksDc)
        {
            v = (x - dcX1 + dcY1) * dcR;
            dcX1 = x;
            dcY1 = v;
        }
        return ring.push (v);
    }

    /** Feeds the samples through the ring and the filters, calling atBoundary at every hop boundary; the
        samples before a boundary still pass the filters with the settings of the hop that ends there. */
    template <class AtBoundary>
    void filterHops (float* samples, int numSamples, AtBoundary&& atBoundary) noexcept
    {
        int filtered = 0; // samples before this one have passed the filters

        for (int i = 0; i < numSamples; ++i)
        {
            if (ringInput (samples[i]))
            {
                client.filterHop (samples + filtered, i - filtered);
                filtered = i;
                atBoundary();
            }
        }

        client.filterHop (samples + filtered, numSamples - filtered);
    }

    void processWithWorker (float* samples, int numSamples) noexcept
    {
        // A frame queued at an earlier boundary of this same block, microseconds ago, cannot have its
        // result yet: only frames from earlier blocks tell whether the worker keeps up.
        const auto queuedBeforeBlock = lastQueuedStamp;

        filterHops (samples, numSamples, [this, queuedBeforeBlock]
                    {
                        // A result analysed in step on the audio thread before this block reaches the
                        // filters here, one hop after its frame, as the worker's would have.
                        if (hasDeferredResult)
                        {
                            client.apply (inlineResult.data());
                            hasDeferredResult = false;
                        }

                        std::uint64_t resultStamp = 0;
                        for (;;)
                        {
                            if (const auto* result = results.take (resultStamp))
                            {
                                client.apply (result);
                                appliedStamp = resultStamp;
                            }
                            if (appliedStamp >= lastQueuedStamp || ! client.awaitResults.load (std::memory_order_relaxed) || ! worker.isRunning())
                                break;
                            // Offline only: the worker answers within its 200 µs idle sleep plus one analysis.
                            std::this_thread::sleep_for (std::chrono::microseconds (20));
                        }

                        client.behind = appliedStamp < queuedBeforeBlock;

                        const auto stamp = nextFrameStamp++; // every frame counts, dropped or not
                        if (auto* slot = queue.slotToFill())
                        {
                            ring.copyFrame (slot);
                            queue.publish (stamp);
                            lastQueuedStamp = stamp;
                        }
                        else
                        {
                            client.droppedFrames.fetch_add (1);
                        }
                    });
    }

    /** A long block on the audio thread, the worker idle: the result the worker handed back last (of the
        frame queued last) is superseded by the one of this block's first boundary, which is applied at
        that boundary, so it is taken without being applied (applying both in a row leaves the filters as
        applying the second alone). The frames of this block then go no further than the audio thread. */
    void processLongBlockInline (float* samples, int numSamples) noexcept
    {
        std::uint64_t resultStamp = 0;
        if (results.take (resultStamp) != nullptr)
            appliedStamp = resultStamp;
        client.behind = false;

        processInline (samples, numSamples, QMInlineTiming::sameBoundary);
    }

    /** A block in step on the audio thread, the worker idle: the result the worker handed back last (of
        the frame queued last) has not reached the filters yet, so it waits, as a result analysed here
        does, for the next boundary. Each result then reaches the filters exactly one hop after its frame,
        as offline (awaitResults) but without waiting for the worker. */
    void processBlockInStep (float* samples, int numSamples) noexcept
    {
        std::uint64_t resultStamp = 0;
        if (const auto* result = results.take (resultStamp))
        {
            std::copy (result, result + ResultSize, inlineResult.begin());
            hasDeferredResult = true;
            appliedStamp = resultStamp;
        }
        client.behind = false;

        processInline (samples, numSamples, QMInlineTiming::nextBoundary);
    }

    void processInline (float* samples, int numSamples, QMInlineTiming timing) noexcept
    {
        filterHops (samples, numSamples, [this, timing]
                    {
                        ring.copyFrame (inlineFrame.data());

                        if (timing == QMInlineTiming::sameBoundary)
                        {
                            client.analyse (inlineFrame.data(), inlineResult.data());
                            client.apply (inlineResult.data());
                            hasDeferredResult = false; // applied already
                        }
                        else
                        {
                            if (hasDeferredResult)
                                client.apply (inlineResult.data());

                            client.analyse (inlineFrame.data(), inlineResult.data());
                            hasDeferredResult = true;
                        }
                    });
    }

    /** Worker thread, one turn: analyses the oldest queued frame and hands its result over; false if
        no frame waits. */
    bool analyseQueuedFrame() noexcept
    {
        std::uint64_t stamp = 0;
        const auto* frame = queue.oldest (stamp);
        if (frame == nullptr)
            return false;

        client.analyse (frame, workerResult.data());
        queue.release();
        results.publish (workerResult.data(), stamp);
        completedStamp.store (stamp, std::memory_order_release); // after the frame state's last change
        return true;
    }

    Client& client;

    // Audio thread: DC blocker and analysis ring.
    float dcR = 1.0f, dcX1 = 0.0f, dcY1 = 0.0f;
    QMAnalysisRing ring;

    QMFrameQueue queue;
    QMResultExchange<ResultSize> results;
    std::array<float, ResultSize> workerResult {}; // worker thread only

    std::uint64_t nextFrameStamp = 1, lastQueuedStamp = 0, appliedStamp = 0;
    std::atomic<std::uint64_t> completedStamp { 0 }; // worker: the stamp of the frame it finished last
    bool blockInline = false; // audio thread: the last block with a worker was analysed here

    // Inline analysis (no worker).
    std::array<float, maxFrameLength> inlineFrame {};
    std::array<float, ResultSize> inlineResult {};
    bool hasDeferredResult = false;
    QMInlineTiming inlineTiming = QMInlineTiming::sameBoundary;

    QMAnalysisWorker worker;
    bool workerMode = false;
};
} // namespace pse
