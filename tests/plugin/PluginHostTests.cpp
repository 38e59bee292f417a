// The built plugins in JUCE's own LV2 and VST3 hosting, as a DAW built with JUCE loads them: scan,
// instantiate, parameters, latency, state, an offline bounce compared with quillmar-render, and the
// fault cases (a rate the model does not support, empty and garbage state).
//
// QM_PLUGIN_DIR holds lv2/Quillmar.lv2 and vst3/Quillmar.vst3; QM_RENDER_PATH is quillmar-render. The
// Windows build (QM_PLUGIN_HOST_VST3_ONLY, run under Wine) has the VST3 bundle alone and hosts that.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
const juce::File pluginDir { QM_PLUGIN_DIR };
constexpr double rate = 48000.0;

/** JUCE's message manager (this thread is the message thread) and the two plugin formats, which must go
    before it does. */
class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
#if ! QM_PLUGIN_HOST_VST3_ONLY
        lv2 = std::make_unique<juce::LV2PluginFormat>();
#endif
        vst3 = std::make_unique<juce::VST3PluginFormat>();
    }

    void TearDown() override
    {
        lv2.reset();
        vst3.reset();
        juce.reset();
    }

    std::unique_ptr<juce::LV2PluginFormat> lv2;
    std::unique_ptr<juce::VST3PluginFormat> vst3;

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

auto* const environment = static_cast<JuceEnvironment*> (::testing::AddGlobalTestEnvironment (new JuceEnvironment()));

juce::AudioPluginFormat& formatNamed (const juce::String& name)
{
    if (name == "LV2")
        return *environment->lv2;
    return *environment->vst3;
}

/** Every plugin the format finds in the build's plugin folder. */
juce::OwnedArray<juce::PluginDescription> scan (const juce::String& formatName)
{
    auto& format = formatNamed (formatName);
    juce::OwnedArray<juce::PluginDescription> found;
    if (formatName == "LV2")
    {
        for (const auto& uri : format.searchPathsForPlugins (juce::FileSearchPath (pluginDir.getChildFile ("lv2").getFullPathName()), true, false))
            if (uri == QM_PLUGIN_LV2_URI)
                format.findAllTypesForFile (found, uri);
    }
    else
    {
        // As a host scans its VST3 folders: the bundle on Linux; on Windows JUCE 7 takes only the DLL in
        // the bundle's Contents/x86_64-win, which the search reaches by descending into the bundle.
        for (const auto& file : format.searchPathsForPlugins (juce::FileSearchPath (pluginDir.getChildFile ("vst3").getFullPathName()), true, false))
            format.findAllTypesForFile (found, file);
    }
    return found;
}

std::unique_ptr<juce::AudioPluginInstance> instantiate (const juce::String& formatName, double sampleRate, int blockSize)
{
    const auto found = scan (formatName);
    if (found.size() != 1)
        return nullptr;
    juce::String error;
    auto instance = formatNamed (formatName).createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
    EXPECT_TRUE (error.isEmpty()) << error;
    return instance;
}

/** A speech-like test signal: harmonics of a wandering pitch under a syllabic envelope. */
juce::AudioBuffer<float> speechLike (double sampleRate, double seconds)
{
    juce::AudioBuffer<float> audio (1, (int) (sampleRate * seconds));
    double phase = 0.0;
    juce::Random random (5);
    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        const double t = i / sampleRate;
        const double syllable = std::fmod (t, 0.25) / 0.25;
        const double envelope = syllable < 0.7 ? std::sin (juce::MathConstants<double>::pi * syllable / 0.7) : 0.0;
        phase += juce::MathConstants<double>::twoPi * (120.0 + 30.0 * std::sin (4.4 * t)) / sampleRate;
        double voiced = 0.0;
        for (int h = 1; h <= 20; ++h)
            voiced += std::sin (h * phase) / h;
        audio.setSample (0, i, (float) (0.2 * envelope * voiced + 0.01 * (random.nextFloat() - 0.5f)));
    }
    return audio;
}

/** Runs the processor over the audio in blocks of the given size; false if a block came back not finite. */
bool render (juce::AudioProcessor& p, juce::AudioBuffer<float>& audio, int blockSize)
{
    juce::MidiBuffer midi;
    const int channels = std::max (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
    juce::AudioBuffer<float> block (channels, blockSize);
    for (int pos = 0; pos < audio.getNumSamples(); pos += blockSize)
    {
        const int n = std::min (blockSize, audio.getNumSamples() - pos);
        block.setSize (channels, n, false, false, true);
        block.clear();
        block.copyFrom (0, 0, audio, 0, pos, n);
        midi.clear();
        p.processBlock (block, midi);
        audio.copyFrom (0, pos, block, 0, 0, n);
    }
    for (int i = 0; i < audio.getNumSamples(); ++i)
        if (! std::isfinite (audio.getSample (0, i)))
            return false;
    return true;
}

/** Lets parameter and state changes travel between host and plugin: a few small blocks and messages. */
void settle (juce::AudioProcessor& p)
{
    juce::AudioBuffer<float> audio (1, 256);
    for (int i = 0; i < 4; ++i)
    {
        audio.clear();
        render (p, audio, 64);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }
}

juce::AudioProcessorParameter* parameterNamed (juce::AudioProcessor& p, const juce::String& name)
{
    for (auto* param : p.getParameters())
        if (param->getName (64) == name)
            return param;
    return nullptr;
}

/** quillmar-render --timing worker over the audio, read back. */
juce::AudioBuffer<float> renderWithTool (const juce::AudioBuffer<float>& audio, const juce::File& work)
{
    const auto in = work.getChildFile ("in.wav"), out = work.getChildFile ("out.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (in.createOutputStream().release(), rate, 1, 32, {}, 0));
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
    juce::ChildProcess tool;
    // The full path in the system's form: on Windows with its drive letter.
    const auto toolPath = juce::File (QM_RENDER_PATH).getFullPathName();
    EXPECT_TRUE (tool.start (juce::StringArray { toolPath, "--timing", "worker", in.getFullPathName(), out.getFullPathName() }));
    const auto report = tool.readAllProcessOutput();
    EXPECT_EQ (tool.getExitCode(), 0u) << report;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (out.createInputStream().release(), true));
    juce::AudioBuffer<float> result (1, (int) reader->lengthInSamples);
    reader->read (&result, 0, result.getNumSamples(), 0, true, false);
    return result;
}

class PluginHost : public ::testing::TestWithParam<const char*>
{
protected:
    juce::String format() const { return GetParam(); }
};
} // namespace

//==============================================================================
TEST_P (PluginHost, ScansAsOneEffectWithItsParametersAndNoLatency)
{
    const auto found = scan (format());
    ASSERT_EQ (found.size(), 1);
    const auto& d = *found[0];
    EXPECT_EQ (d.name, "Quillmar");
    EXPECT_EQ (d.manufacturerName, "Kelpstone");
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.numInputChannels, 1);
    EXPECT_EQ (d.numOutputChannels, 1);
    if (format() == "VST3")
        EXPECT_TRUE (d.category.contains ("Restoration")) << d.category;

    auto instance = instantiate (format(), rate, 512);
    ASSERT_NE (instance, nullptr);
    instance->prepareToPlay (rate, 512);
    EXPECT_EQ (instance->getLatencySamples(), 0);

    auto* bypass = parameterNamed (*instance, "Bypass");
    auto* amount = parameterNamed (*instance, "Amount");
    auto* model = parameterNamed (*instance, "Model");
    ASSERT_NE (bypass, nullptr);
    ASSERT_NE (amount, nullptr);
    ASSERT_NE (model, nullptr);
    // Defaults: engaged, 100 %, Full. (JUCE's LV2 hosting shows plain values, VST3 the plugin's texts.)
    EXPECT_EQ (bypass->getValue(), 0.0f);
    EXPECT_NEAR (amount->getValue(), 1.0f / 1.2f, 1e-6f);
    EXPECT_EQ (model->getValue(), 0.0f);
    EXPECT_TRUE (model->isAutomatable());
    if (format() == "VST3")
    {
        EXPECT_EQ (amount->getCurrentValueAsText(), "100");
        EXPECT_EQ (model->getCurrentValueAsText(), "Full");
        EXPECT_EQ (model->getText (1.0f, 64), "Lite");
    }

    // Validators reject an unnamed program (the VST3's program list, the LV2's presets).
    for (int i = 0; i < instance->getNumPrograms(); ++i)
        EXPECT_TRUE (instance->getProgramName (i).isNotEmpty()) << "program " << i;

    if (format() == "VST3")
    {
        // Stereo is offered too (LV2 has one fixed set of ports: mono).
        auto stereo = instance->getBusesLayout();
        stereo.inputBuses.getReference (0) = juce::AudioChannelSet::stereo();
        stereo.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
        instance->releaseResources();
        EXPECT_TRUE (instance->setBusesLayout (stereo));
        instance->setNonRealtime (true); // so that neither channel's result depends on its worker's timing
        instance->prepareToPlay (rate, 512);
        EXPECT_EQ (instance->getLatencySamples(), 0);

        // Each channel through its own engine: the same input on both gives the same output on both.
        const auto audio = speechLike (rate, 1.5);
        juce::AudioBuffer<float> both (2, 512);
        juce::MidiBuffer midi;
        float maxDifference = 0.0f, maxChange = 0.0f;
        for (int pos = 0; pos + 512 <= audio.getNumSamples(); pos += 512)
        {
            both.copyFrom (0, 0, audio, 0, pos, 512);
            both.copyFrom (1, 0, audio, 0, pos, 512);
            instance->processBlock (both, midi);
            for (int i = 0; i < 512; ++i)
            {
                maxDifference = std::max (maxDifference, std::abs (both.getSample (0, i) - both.getSample (1, i)));
                maxChange = std::max (maxChange, std::abs (both.getSample (1, i) - audio.getSample (0, pos + i)));
            }
        }
        EXPECT_LE (maxDifference, 1e-5f);
        EXPECT_GT (maxChange, 1e-3f);
    }
}

TEST_P (PluginHost, StateRoundTripAndBadState)
{
    auto instance = instantiate (format(), rate, 256);
    ASSERT_NE (instance, nullptr);
    instance->prepareToPlay (rate, 256);
    settle (*instance);

    parameterNamed (*instance, "Amount")->setValueNotifyingHost (0.5f); // 60 %
    parameterNamed (*instance, "Model")->setValueNotifyingHost (1.0f); // Lite
    settle (*instance);

    juce::MemoryBlock state;
    instance->getStateInformation (state);
    ASSERT_GT (state.getSize(), 0u);

    auto restored = instantiate (format(), rate, 256);
    ASSERT_NE (restored, nullptr);
    restored->prepareToPlay (rate, 256);
    restored->setStateInformation (state.getData(), (int) state.getSize());
    settle (*restored);
    EXPECT_NEAR (parameterNamed (*restored, "Amount")->getValue(), 0.5f, 1e-6f);
    EXPECT_EQ (parameterNamed (*restored, "Model")->getValue(), 1.0f);

    // Empty and garbage state: no crash, and the instance still processes audio.
    juce::MemoryBlock garbage (state.getSize() + 7);
    juce::Random random (3);
    random.fillBitsRandomly (garbage.getData(), garbage.getSize());
    for (const auto& bad : { juce::MemoryBlock(), garbage })
    {
        restored->setStateInformation (bad.getData(), (int) bad.getSize());
        settle (*restored);
        auto audio = speechLike (rate, 1.0);
        const auto input = audio;
        ASSERT_TRUE (render (*restored, audio, 256));
        EXPECT_GT (audio.getRMSLevel (0, 0, audio.getNumSamples()), 0.1f * input.getRMSLevel (0, 0, input.getNumSamples()));
    }
}

TEST_P (PluginHost, OfflineBounceEqualsTheRenderTool)
{
    const juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    const auto input = speechLike (rate, 2.0);
    const auto reference = renderWithTool (input, folder.getFile());
    ASSERT_EQ (reference.getNumSamples(), input.getNumSamples());

    for (int blockSize : { 1, 64, 4096 })
    {
        auto instance = instantiate (format(), rate, blockSize);
        ASSERT_NE (instance, nullptr);
        instance->setNonRealtime (true);
        instance->prepareToPlay (rate, blockSize);

        auto audio = input;
        ASSERT_TRUE (render (*instance, audio, blockSize));

        float maxError = 0.0f, maxChange = 0.0f;
        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            maxError = std::max (maxError, std::abs (audio.getSample (0, i) - reference.getSample (0, i)));
            maxChange = std::max (maxChange, std::abs (audio.getSample (0, i) - input.getSample (0, i)));
        }
        EXPECT_LE (maxError, 1e-5f) << "block size " << blockSize;
        EXPECT_GT (maxChange, 1e-3f) << "block size " << blockSize << ": the audio was not processed";
        instance->releaseResources();
    }
}

TEST_P (PluginHost, UnsupportedRatePassesAudioThrough)
{
    constexpr double unsupported = 22050.0;
    auto instance = instantiate (format(), unsupported, 256);
    ASSERT_NE (instance, nullptr);
    instance->prepareToPlay (unsupported, 256);

    auto audio = speechLike (unsupported, 0.5);
    const auto input = audio;
    ASSERT_TRUE (render (*instance, audio, 256));
    for (int i = 0; i < audio.getNumSamples(); ++i)
        ASSERT_EQ (audio.getSample (0, i), input.getSample (0, i)) << "sample " << i;
}

#if QM_PLUGIN_HOST_VST3_ONLY
INSTANTIATE_TEST_SUITE_P (Formats, PluginHost, ::testing::Values ("VST3"));
#else
INSTANTIATE_TEST_SUITE_P (Formats, PluginHost, ::testing::Values ("LV2", "VST3"));
#endif
