// libFuzzer target: QMAudioProcessor::setStateInformation on a prepared instance, followed by audio; then
// the same bytes as a plugin host hands them to the plugin (a stereo instance), which must end up with
// exactly that state or the defaults.

#include "QMAudioProcessor.h"
#include "QMEngineFactory.h"
#include "QMPluginProcessor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace
{
QMAudioProcessor& instance()
{
    // One instance for the whole run, as a host keeps it while the user loads presets: each input must
    // leave it in a state that processes audio.
    static auto processor = []
    {
        auto p = std::make_unique<QMAudioProcessor> (pse::QMModelKind::full);
        p->prepareToPlay (48000.0, 64);
        return p;
    }();
    return *processor;
}

QMPluginProcessor& pluginInstance()
{
    static auto processor = []
    {
        auto p = std::make_unique<QMPluginProcessor>();
        juce::AudioProcessor::BusesLayout stereo;
        stereo.inputBuses.add (juce::AudioChannelSet::stereo());
        stereo.outputBuses.add (juce::AudioChannelSet::stereo());
        p->setBusesLayout (stereo);
        p->prepareToPlay (48000.0, 64);
        return p;
    }();
    return *processor;
}

void processAndCheck (juce::AudioProcessor& processor, int numChannels)
{
    juce::AudioBuffer<float> buffer (numChannels, 64);
    juce::MidiBuffer midi;
    for (int b = 0; b < 16; ++b)
    {
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < 64; ++i)
                buffer.setSample (c, i, 0.3f * std::sin (0.03f * (float) (b * 64 + i) + (float) c));
        processor.processBlock (buffer, midi);
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < 64; ++i)
                if (! std::isfinite (buffer.getSample (c, i)))
                    __builtin_trap(); // finite input must give finite output, whatever state was restored
    }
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
    processAndCheck (processor, 1);

    // What was restored can be stored and restored again.
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    processor.setStateInformation (state.getData(), (int) state.getSize());

    // The plugin: the state given, or the defaults (00, 1.0f, Full), and nothing in between.
    auto& plugin = pluginInstance();
    plugin.setStateInformation (data, (int) size);
    processAndCheck (plugin, 2);
    juce::MemoryBlock pluginState;
    plugin.getStateInformation (pluginState);
    static const std::uint8_t defaults[] = { 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0 };
    if (pluginState.getSize() != sizeof (defaults))
        __builtin_trap();
    if (! pluginState.matches (defaults, sizeof (defaults)))
    {
        // Restored: bypass and model as given, the amount as the parameter holds it (float steps apart).
        const auto* out = static_cast<const std::uint8_t*> (pluginState.getData());
        if (size != sizeof (defaults) || data[0] != out[0] || std::memcmp (data + 5, out + 5, 4) != 0)
            __builtin_trap();
        float given = 0, kept = 0;
        std::memcpy (&given, data + 1, 4);
        std::memcpy (&kept, out + 1, 4);
        if (! (std::abs (given - kept) <= 1.0e-6f))
            __builtin_trap();
    }
    if (plugin.getModelParam().getIndex() != pse::toStoredModel (plugin.getCurrentModel()))
        __builtin_trap(); // the host's model parameter shows the model in use
    return 0;
}
