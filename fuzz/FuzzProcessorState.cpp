// libFuzzer target: QMAudioProcessor::setStateInformation on a prepared instance, followed by audio.

#include "QMAudioProcessor.h"
#include "QMEngineFactory.h"

#include <cmath>
#include <cstdint>
#include <memory>

namespace
{
QMAudioProcessor& instance()
{
    // One instance for the whole run, as a host keeps it while the user loads presets: each input must
    // leave it in a state that processes audio.
    static auto processor = []
    {
        auto p = std::make_unique<QMAudioProcessor> (0);
        p->prepareToPlay (48000.0, 64);
        return p;
    }();
    return *processor;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Both built-in models stay decoded for the whole run, so a restored state that switches the model
    // shares them instead of opening and decoding a container.
    static const pse::QMSharedModel models[] = { pse::getBuiltInModel (pse::QMModelKind::full),
                                                 pse::getBuiltInModel (pse::QMModelKind::lite) };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    auto& processor = instance();
    processor.setStateInformation (data, (int) size);

    juce::AudioBuffer<float> buffer (1, 64);
    juce::MidiBuffer midi;
    for (int b = 0; b < 16; ++b)
    {
        for (int i = 0; i < 64; ++i)
            buffer.setSample (0, i, 0.3f * std::sin (0.03f * (float) (b * 64 + i)));
        processor.processBlock (buffer, midi);
        for (int i = 0; i < 64; ++i)
            if (! std::isfinite (buffer.getSample (0, i)))
                __builtin_trap(); // finite input must give finite output, whatever state was restored
    }

    // What was restored can be stored and restored again.
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    processor.setStateInformation (state.getData(), (int) state.getSize());
    return 0;
}
