#pragma once

#include "QMDereverbEngine.h"
#include "QMHopPath.h"
#include "QMInputGuard.h"
#include "QMSpectrum.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace pse
{
/** What a concrete engine gives QMFramedEngine (checked where each engine is defined):
      Model, modelKind                 its decoded model type (rows with their rates in Hz) and kind
      numFeatures                      the network input's length, for the analysis observer
      framesAnalysedByPrepare          silent frames afterReset analyses and applies (Lite 1, Full 0)
      decodePayload (bytes, size)      a decoded model, or null for a rejected payload (any thread)
      setModel (model), clearModel()   model load, worker stopped
      getModel()                       the model in use, or an empty one without rows
      selectRow (rate)                 sets the row through setFraming() and copies its tables
      getSpectrumBins()                spectrum bins the features read at the selected row
      resetEngineState()               features, network state, gains, filters and snapshot
      resetAnalysisState()             features and network state only, on the thread that analyses
      afterReset()                     what prepare runs after its reset (the Lite warm-up frame)
      analyseFrame (frame, result)     features then network (the thread that analyses)
      applyResult (result)             at a hop boundary (audio thread)
      filterSample (x)                 every sample (audio thread)
      filterBlock (samples, n)         optional: n samples in place between two hop boundaries, exactly
                                       as n filterSample calls (QMFramedEngine has the plain loop)
      getLastFeatures()                the network input of the last analysed frame
    and be final: its destructor must call stopWorker() before its members go. */
template <class Engine>
concept QMFramedEngineHooks = std::is_final_v<Engine>
    && requires (Engine& e, const Engine& ce, std::shared_ptr<const typename Engine::Model> model, const std::uint8_t* bytes,
                 std::uint64_t size, int rate, const float* frame, float* result, float* samples, float x) {
           requires std::same_as<std::remove_cv_t<decltype (Engine::modelKind)>, QMModelKind>;
           requires std::same_as<std::remove_cv_t<decltype (Engine::numFeatures)>, int>;
           requires std::same_as<std::remove_cv_t<decltype (Engine::framesAnalysedByPrepare)>, int>;
           { Engine::decodePayload (bytes, size) } -> std::same_as<std::shared_ptr<const typename Engine::Model>>;
           e.setModel (model);
           e.clearModel();
           { ce.getModel() } -> std::same_as<const typename Engine::Model&>;
           { ce.getModel().rows.front().rate } -> std::convertible_to<int>;
           e.selectRow (rate);
           { ce.getSpectrumBins() } -> std::convertible_to<int>;
           e.resetEngineState();
           e.resetAnalysisState();
           e.afterReset();
           e.analyseFrame (frame, result);
           e.applyResult (frame);
           { e.filterSample (x) } -> std::same_as<float>;
           e.filterBlock (samples, rate);
           { ce.getLastFeatures() } -> std::same_as<const float*>;
       };

/** The lifecycle shared by both engines (model, row selection, prepare, reset), composed with the sample
    path (QMHopPath: ring, frame queue, result exchange, worker; QMFraming.h states their real-time
    rules) and the spectrum.

    Engine is the concrete engine (static polymorphism keeps the per-sample filter call inlined) and
    satisfies QMFramedEngineHooks. ResultSize is the length of a network result; with BlocksDc the
    one-pole DC blocker runs before the analysis ring (Full). */
template <class Engine, int ResultSize, bool BlocksDc>
class QMFramedEngine : public QMDereverbEngine
{
public:
    static constexpr int resultSize = ResultSize;

    ~QMFramedEngine() override
    {
        stopWorker();
        releaseFftPlan();
    }

    /** Decodes a copy of the model of its own; a rejected payload leaves the engine without a model. */
    bool loadModel (const void* payload, std::uint64_t numBytes) override
    {
        return useModel (Engine::decodePayload (static_cast<const std::uint8_t*> (payload), numBytes));
    }

    bool useModel (QMSharedModel model) override
    {
        stopWorker();
        modelLoaded = false;
        prepared = false;
        releaseFftPlan();
        self().clearModel();

        if (model == nullptr || model->getKind() != Engine::modelKind)
            return false;

        self().setModel (std::static_pointer_cast<const typename Engine::Model> (std::move (model)));
        return finishLoad();
    }

    bool isModelLoaded() const override { return modelLoaded; }

    QMModelKind getModelKind() const noexcept override { return Engine::modelKind; }
    int getResultSize() const noexcept override { return ResultSize; }

    std::vector<int> getSupportedRates() const override
    {
        std::vector<int> rates;
        for (const auto& r : self().getModel().rows)
            rates.push_back (r.rate);
        return rates;
    }

    bool supportsSampleRate (double rate) const override
    {
        const auto& rows = self().getModel().rows;
        return std::any_of (rows.begin(), rows.end(), [rate] (const auto& r)
                            { return std::abs (rate - (double) r.rate) < 0.01; });
    }

    /** True if the model has a row for exactly this rate (Hz). */
    bool hasRow (int rate) const noexcept { return findRow (rate) != nullptr; }

    bool prepare (double sampleRate, int /*maximumBlockSize*/) override
    {
        stopWorker();
        prepared = false;

        const auto rate = std::llround (sampleRate); // halves away from zero
        if (! modelLoaded || std::abs (sampleRate - (double) rate) > 0.01 || ! self().hasRow ((int) rate))
            return false;

        self().selectRow ((int) rate);

        if (! spectrum.plan (frameLength, self().getSpectrumBins()))
            return false;

        reset();
        self().afterReset();
        prepared = true;

        // Without a thread the engine keeps analysing inline on the audio thread.
        if (useWorkerThread)
            path.startWorker();

        return true;
    }

    void reset() override
    {
        droppedFrames.store (0);
        behind = false;
        frameCounter = 0;

        path.reset();
        self().resetEngineState();
    }

    void process (float* samples, int numSamples) override
    {
        if (! prepared || ! spectrum.isPlanned())
            return;

        // The filters receive the raw input, so what a device delivers besides audio is removed here.
        sanitiseInput (samples, numSamples);

        path.process (samples, numSamples);
    }

    bool isPrepared() const override { return prepared; }

    /** Audio thread: n samples in place, all within one hop (no result is applied in between). An
        engine can replace this with a faster loop that gives the same samples. */
    void filterBlock (float* samples, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            samples[i] = self().filterSample (samples[i]);
    }
    int getLatencySamples() const override { return 0; }

    //==============================================================================
    /** Test seam: frames go to this analyser instead of the features and network (null restores them).
        Set it only while no worker runs. */
    void setFrameAnalyser (QMFrameAnalyser* analyserToUse) noexcept override { analyser = analyserToUse; }

    /** Test and tool seam: sees every analysed frame and applied result (null detaches). Set it only
        while no worker runs. */
    void setAnalysisObserver (QMAnalysisObserver* observerToUse) noexcept override { observer = observerToUse; }

    /** When results reach the filters if frames are analysed without a worker. Set before processing. */
    void setInlineTiming (QMInlineTiming timing) noexcept override { path.setInlineTiming (timing); }

    /** Test seam: the next worker start behaves as if the thread could not be created. */
    void failNextWorkerStartForTesting() noexcept { path.failNextWorkerStartForTesting(); }

    bool isWorkerRunning() const noexcept { return path.isWorkerRunning(); }
    /** Times the idle worker woke from its 200 µs sleep since construction (any thread). */
    std::uint64_t getWorkerIdleWakeUps() const noexcept { return path.getWorkerIdleWakeUps(); }
    bool isUsingWorker() const noexcept { return path.isUsingWorker(); }
    /** Audio thread (or the thread that processes, between blocks): the worker has handed back the result
        of every frame queued so far. */
    bool isWorkerIdle() const noexcept { return path.isWorkerIdle(); }
    /** Audio thread (or the thread that processes, between blocks): the last block, with a worker
        running, was analysed on the audio thread (blockAnalysis). */
    bool wasLastBlockInline() const noexcept { return path.wasLastBlockInline(); }
    /** Frames that can wait for the worker at the selected row before one is dropped (any thread, while
        the row stays). */
    int getFrameQueueCapacity() const noexcept { return path.getFrameQueueCapacity(); }
    int getFrameLength() const noexcept { return frameLength; }
    int getHopLength() const noexcept { return hopLength; }
    int getSelectedRate() const noexcept { return selectedRate; }
    std::uint64_t getFrameCounter() const noexcept { return frameCounter; }
    /** Results replaced because they were not finite, since construction (analysing thread's count). */
    std::uint64_t getNonFiniteResults() const noexcept { return nonFiniteResults.load (std::memory_order_relaxed); }

    /** The stop procedure: frames are analysed inline from now on and the worker, if any, is joined.
        Called by the processor's threads only, never by the worker. */
    void stopWorker() noexcept { path.stopWorker(); }

protected:
    QMFramedEngine() = default;

    /** Row selection: frame length N (2 … 3072), hop H (1 … N − 1) in samples, and the row's rate in Hz. */
    void setFraming (int rate, int frameSamples, int hopSamples, float dcCoefficient = 1.0f) noexcept
    {
        selectedRate = rate;
        frameLength = std::clamp (frameSamples, 2, maxFrameLength);
        hopLength = std::clamp (hopSamples, 1, frameLength - 1);
        path.configure (frameLength, hopLength, dcCoefficient);
    }

    /** The first row of the model whose rate equals the given one (Hz), or null. */
    auto findRow (int rate) const noexcept
    {
        const auto& rows = self().getModel().rows;
        for (const auto& r : rows)
            if (r.rate == rate)
                return &r;
        return static_cast<decltype (&rows.front())> (nullptr);
    }

    /** Completes a load whose model was accepted: the 48000 Hz row is required and selected. */
    bool finishLoad()
    {
        modelLoaded = self().hasRow (48000);
        if (! modelLoaded)
            return false;

        self().selectRow (48000);
        reset();
        return true;
    }

    /** Runs the frame analysis (or the test analyser) on the thread that owns analysis right now. */
    void analyse (const float* frame, float* result)
    {
        if (analyser != nullptr)
        {
            analyser->analyse (frame, frameLength, result);
            ++frameCounter;
        }
        else
        {
            self().analyseFrame (frame, result);
        }

        // A result that is not finite would pass the gain clamps. It becomes the neutral result (no
        // suppression) and the feature and network state start again from silence, so that a
        // recursion that went wrong cannot keep producing such results.
        if (! allFinite (result, ResultSize))
        {
            std::fill (result, result + ResultSize, 0.0f);
            self().resetAnalysisState();
            ++nonFiniteResults;
        }

        if (observer != nullptr)
            observer->frameAnalysed (self().getLastFeatures(), Engine::numFeatures, result, ResultSize);
    }

    void apply (const float* result) noexcept
    {
        self().applyResult (result);
        if (observer != nullptr)
            observer->resultApplied();
    }

    QMSpectrum spectrum; // planned by prepare for the row's frame length
    std::uint64_t frameCounter = 0; // frames analysed since reset; the network advances it
    std::atomic<std::uint64_t> nonFiniteResults { 0 };
    int selectedRate = 48000;
    int frameLength = 1536;
    int hopLength = 384;
    bool modelLoaded = false;
    bool prepared = false;

private:
    friend class QMHopPath<QMFramedEngine, ResultSize, BlocksDc>;

    Engine& self() noexcept { return static_cast<Engine&> (*this); }
    const Engine& self() const noexcept { return static_cast<const Engine&> (*this); }

    void releaseFftPlan() noexcept { spectrum.release(); }

    /** Audio thread: n samples in place within one hop, through the engine's filters. */
    void filterHop (float* samples, int n) noexcept { self().filterBlock (samples, n); }

    QMFrameAnalyser* analyser = nullptr;
    QMAnalysisObserver* observer = nullptr;

    // Declared last: its worker calls analyse, which uses the members above (the destructor stops it first).
    QMHopPath<QMFramedEngine, ResultSize, BlocksDc> path { *this };
};
} // namespace pse
