#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pse
{
/** The real-time voice-isolation unit behind one processor instance.

    The processor owns exactly one engine and calls every operation while holding its engine lock,
    except loadModel, which it calls on an engine that is not yet reachable from the audio thread.
    Samples are 32-bit floats at the device rate; the engine adds no latency. */
class QMDereverbEngine
{
public:
    /** Strength of the effect, 0 … 1.2, written by the processor on the audio thread before each block. */
    std::atomic<float> amount { 1.0f };

    /** Analyse frames on the engine's own worker thread; the processor always sets it before loadModel. */
    bool useWorkerThread = false;

    /** Analysis frames discarded because the frame queue was full (audio thread increments, reset clears). */
    std::atomic<std::uint64_t> droppedFrames { 0 };

    /** True while the result in use is older than the last frame handed to the worker (audio thread). */
    bool behind = false;

    virtual ~QMDereverbEngine() = default;

    /** Replaces the model with a plain payload. Stops the worker; on success the 48000 Hz row is selected. */
    virtual bool loadModel (const void* payload, std::uint64_t numBytes) = 0;
    virtual bool isModelLoaded() const = 0;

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

    /** Copies the current mask gains (24 or 128 floats) consistently; returns the sequence number read. */
    virtual std::uint32_t readMaskSnapshot (void* destination) const = 0;
};

} // namespace pse
