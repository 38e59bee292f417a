/*
 * Gives the processor tests their common ground: a JUCE message manager that lives for the whole
 * run, a factory of real engines, an in-place mono block call and repeatable noise. The
 * environment registers itself during static initialisation, before the tests run, and the helpers
 * are then called directly from the test bodies.
 */
#include "ProcessorTestSupport.h"

#include "QMEngineFactory.h"
#include "engine/model/GoldenFixtures.h"

#include <gtest/gtest.h>

namespace qmtest
{
namespace
{
    /** The processors post change messages and the tests dispatch them: a message manager must exist. */
    class JuceEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
        void TearDown() override { juce.reset(); }

    private:
        std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    };

    // GoogleTest takes ownership of the environment, so nothing here deletes it.
    [[maybe_unused]] auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment (new JuceEnvironment());
} // namespace

QMAudioProcessor::EngineFactory goldenEngineFactory()
{
    return [] (pse::QMModelKind model)
    {
        auto engine = pse::createEngine (model);
        engine->useWorkerThread = true;
        const auto bytes = Golden::payload (model == pse::QMModelKind::lite ? "lite" : "full");
        // A failed load still returns the engine, only without a reset.
        if (engine->loadModel (bytes.data(), bytes.size()))
            engine->reset();
        return engine;
    };
}

void processMono (QMAudioProcessor& processor, float* samples, int numSamples)
{
    // The buffer refers to the caller's samples, so results land there without a copy.
    float* channels[] = { samples };
    juce::AudioBuffer<float> buffer (channels, 1, numSamples);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
}

std::vector<float> noise (int numSamples, float level, std::uint32_t seed)
{
    juce::Random random ((juce::int64) seed);
    std::vector<float> samples ((size_t) numSamples);
    for (auto& s : samples)
        s = level * (2.0f * random.nextFloat() - 1.0f);
    return samples;
}
} // namespace qmtest
