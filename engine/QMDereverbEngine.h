#pragma once

#include "model/QMDecodedModel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pse
{
/** Replaces the features and network of an engine, so that framing, timing and filtering can be driven
    with chosen results. Called on the thread that analyses frames (worker, or audio thread inline). */
class QMFrameAnalyser
{
public:
    virtual ~QMFrameAnalyser() = default;
    /** frame: numSamples samples in time order; result: the engine's result size. */
    virtual void analyse (const float* frame, int numSamples, float* result) = 0;
};

/** Sees every analysed frame and every applied result, on the thread that does each (tools and tests). */
class QMAnalysisObserver
{
public:
    virtual ~QMAnalysisObserver() = default;
    /** After a frame's features and network: the network's input vector and its result. */
    virtual void frameAnalysed (const float* features, int numFeatures, const float* result, int numResults) = 0;
    /** After applyResult has set new targets and the snapshot. */
    virtual void resultApplied() {}
};

/** The most mask bands any engine has (Full's 128; Lite has 24): readMaskSnapshot writes at most this many
    floats. */
inline constexpr int maxMaskBands = 128;

/** When the results of frames analysed without a worker thread reach the filters. */
enum class QMInlineTiming
{
    sameBoundary, ///< applied at the hop boundary that produced the frame
    nextBoundary  ///< applied one hop later, as the worker path does when the worker keeps up
};

/** Which thread analyses the frames of a block in real time, when the engine has a worker. */
enum class QMBlockAnalysis
{
    worker,        ///< always the worker: results reach the filters one hop after their frame or later
    inlineWhenLong, ///< the audio thread, for a block longer than a hop, so that every result reaches the
                    ///< filters at its own boundary; shorter blocks go to the worker
    inStep          ///< the audio thread, every block, each result applied one hop after its frame: the
                    ///< offline timing's results (awaitResults) without waiting for another thread, for a
                    ///< host not yet known to be live or offline
};

/** The real-time voice-isolation unit behind one processor instance.

    The processor owns exactly one engine and calls every operation while holding its engine lock,
    except loadModel, which it calls on an engine that is not yet reachable from the audio thread.
    Samples are 32-bit floats at the device rate; the engine adds no latency. */
class QMDereverbEngine
{
public:
    /** Strength of the effect, 0 … 1.2, written by the processor on the audio thread before each block. */
    std::atomic<float> amount { 1.0f };

    /** Offline rendering (written by the processor on the audio thread before each block): at every hop
        boundary the audio thread waits until the worker has analysed the frames queued so far, so that
        each result reaches the filters exactly one hop after its frame, as inline nextBoundary timing
        does, whatever the worker's scheduling. Never set in real time: the audio thread then waits. */
    std::atomic<bool> awaitResults { false };

    /** Where a block's frames are analysed in real time (written by the processor on the audio thread
        before each block). Offline (awaitResults) always uses the worker. A block analysed inline starts
        only once the worker has finished every frame queued before it, so the network's frame state
        passes between the threads in order; until then blocks stay with the worker (no waiting). */
    std::atomic<QMBlockAnalysis> blockAnalysis { QMBlockAnalysis::worker };

    /** Analyse frames on the engine's own worker thread; the processor always sets it before loadModel. */
    bool useWorkerThread = false;

    /** Analysis frames discarded because the frame queue was full (audio thread increments, reset clears). */
    std::atomic<std::uint64_t> droppedFrames { 0 };

    /** True while the result in use is older than the last frame handed to the worker in an earlier block
        (audio thread): frames of the current block cannot have their results yet. */
    bool behind = false;

    virtual ~QMDereverbEngine() = default;

    /** The network this engine runs; fixed at construction. Any thread. */
    virtual QMModelKind getModelKind() const noexcept = 0;

    /** Floats in one network result (Lite 25, Full 128): what a QMFrameAnalyser writes per frame. */
    virtual int getResultSize() const noexcept = 0;

    /** Replaces the model with a plain payload. Stops the worker; on success the 48000 Hz row is selected. */
    virtual bool loadModel (const void* payload, std::uint64_t numBytes) = 0;
    virtual bool isModelLoaded() const = 0;

    /** Installs a decoded model that other engines may share, as loadModel does with a payload: stops the
        worker, and on success the 48000 Hz row is selected. False for a model of the other engine's kind,
        a null model or one without a 48000 Hz row. Message thread. */
    virtual bool useModel (QMSharedModel model) = 0;

    /** The rates in Hz of the model's rows, in row order; empty without a model. Message thread. */
    virtual std::vector<int> getSupportedRates() const = 0;

    /** True if some row's rate lies strictly within 0.01 Hz of the given rate. */
    virtual bool supportsSampleRate (double rate) const = 0;

    /** Selects the row of the device rate (Hz), builds the FFT plan, resets and starts the worker. */
    virtual bool prepare (double sampleRate, int maximumBlockSize) = 0;

    /** Clears all real-time and network frame state; keeps model, row and FFT plan. */
    virtual void reset() = 0;

    /** Audio thread: processes the block in place. Untouched unless prepared. */
    virtual void process (float* samples, int numSamples) = 0;

    virtual bool isPrepared() const = 0;
    virtual int getLatencySamples() const = 0;
    virtual int getNumMaskBands() const = 0;

    /** Centre frequency in Hz at which the given mask band is drawn. */
    virtual float getMaskBandFrequency (int band) const = 0;

    /** Copies the current mask gains (getNumMaskBands floats, at most maxMaskBands) consistently; returns
        the sequence number read. */
    virtual std::uint32_t readMaskSnapshot (void* destination) const = 0;

    // Tool and test hooks. Set them only while no worker runs (before prepare, or with useWorkerThread
    // false); null detaches.

    /** Frames go to this analyser instead of the features and network. */
    virtual void setFrameAnalyser (QMFrameAnalyser* analyser) noexcept = 0;
    /** Sees every analysed frame and applied result. */
    virtual void setAnalysisObserver (QMAnalysisObserver* observer) noexcept = 0;
    /** When results reach the filters if frames are analysed without a worker. */
    virtual void setInlineTiming (QMInlineTiming timing) noexcept = 0;
};

} // namespace pse
