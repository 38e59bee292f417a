#pragma once

#include "processor/QMAudioProcessor.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace qmtest
{
/** An engine that scales its input by a fixed factor, so that processed blocks are recognisable,
    and records how it was called. Thread-safe counters; everything else is set before use. */
class FakeEngine : public pse::QMDereverbEngine
{
public:
    explicit FakeEngine (pse::QMModelKind kind) : model (kind) {}

    pse::QMModelKind getModelKind() const noexcept override { return model; }
    int getResultSize() const noexcept override { return model == pse::QMModelKind::lite ? 25 : 128; }

    bool loadModel (const void*, std::uint64_t) override { return loaded; }
    bool isModelLoaded() const override { return loaded; }
    bool useModel (pse::QMSharedModel) override { return loaded; }
    std::vector<int> getSupportedRates() const override { return { 48000 }; }
    bool supportsSampleRate (double) const override { return canPrepare; }
    bool prepare (double, int) override { return prepared = canPrepare; }
    void reset() override {}

    void process (float* samples, int numSamples) override
    {
        lastAmount.store (amount.load());
        processCalls.fetch_add (1);
        for (int i = 0; i < numSamples; ++i)
            samples[i] *= gain;
    }

    bool isPrepared() const override { return prepared; }
    int getLatencySamples() const override { return 0; }
    int getNumMaskBands() const override { return model == pse::QMModelKind::lite ? 24 : 128; }
    float getMaskBandFrequency (int band) const override { return 100.0f * (float) (band + 1); }

    std::uint32_t readMaskSnapshot (void* destination) const override
    {
        auto* gains = static_cast<float*> (destination);
        for (int i = 0; i < getNumMaskBands(); ++i)
            gains[i] = 0.5f;
        return 2;
    }

    void setFrameAnalyser (pse::QMFrameAnalyser*) noexcept override {}
    void setAnalysisObserver (pse::QMAnalysisObserver*) noexcept override {}
    void setInlineTiming (pse::QMInlineTiming) noexcept override {}

    const pse::QMModelKind model;
    bool loaded = true;
    bool canPrepare = true;
    bool prepared = false;
    float gain = 0.5f;
    std::atomic<float> lastAmount { -1.0f };
    std::atomic<int> processCalls { 0 };
};

/** Hands out fake engines and remembers them (they stay owned by the processor). */
struct FakeEngineFactory
{
    bool loadSucceeds = true;
    bool prepareSucceeds = true;
    std::vector<FakeEngine*> created;

    QMAudioProcessor::EngineFactory get()
    {
        return [this] (pse::QMModelKind model)
        {
            auto engine = std::make_unique<FakeEngine> (model);
            engine->useWorkerThread = true;
            engine->loaded = loadSucceeds;
            engine->canPrepare = prepareSucceeds;
            created.push_back (engine.get());
            return std::unique_ptr<pse::QMDereverbEngine> (std::move (engine));
        };
    }

    FakeEngine& latest() const { return *created.back(); }
};

/** Real engines loaded with the golden test payloads, as the application builds them. */
QMAudioProcessor::EngineFactory goldenEngineFactory();

/** Processes one mono block in place. */
void processMono (QMAudioProcessor& processor, float* samples, int numSamples);

std::vector<float> noise (int numSamples, float level, std::uint32_t seed);
} // namespace qmtest
