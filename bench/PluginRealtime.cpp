// A built plugin in JUCE's LV2 or VST3 hosting, driven as a real-time host drives it: one block of the
// given size every block's duration (the thread sleeps until each block's deadline), so the plugin's
// worker gets the time a device would give it. Writes the processed audio for bench/block-timing.sh.
//
//   plugin_realtime <LV2|VST3> <plugin folder> <model 0 Full|1 Lite> <block size> <in.wav> <out.wav>
//
// The plugin folder holds lv2/Quillmar.lv2 and vst3/Quillmar.vst3. Mono, 48 kHz.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <iostream>
#include <thread>

namespace
{
constexpr double rate = 48000.0;

int fail (const juce::String& message)
{
    std::cerr << "plugin_realtime: " << message << std::endl;
    return 1;
}

juce::AudioProcessorParameter* parameterNamed (juce::AudioProcessor& p, const juce::String& name)
{
    for (auto* param : p.getParameters())
        if (param->getName (64) == name)
            return param;
    return nullptr;
}

void processBlocks (juce::AudioProcessor& p, juce::AudioBuffer<float>& audio, int blockSize, bool paced)
{
    juce::MidiBuffer midi;
    const int channels = std::max (1, std::max (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()));
    juce::AudioBuffer<float> block (channels, blockSize);
    const auto start = std::chrono::steady_clock::now();
    for (int pos = 0, k = 1; pos < audio.getNumSamples(); pos += blockSize, ++k)
    {
        const int n = std::min (blockSize, audio.getNumSamples() - pos);
        block.setSize (channels, n, false, false, true);
        block.clear();
        block.copyFrom (0, 0, audio, 0, pos, n);
        midi.clear();
        p.processBlock (block, midi);
        audio.copyFrom (0, pos, block, 0, 0, n);
        if (paced)
            std::this_thread::sleep_until (start + std::chrono::microseconds ((long long) (1e6 * k * blockSize / rate)));
    }
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 7)
        return fail ("usage: plugin_realtime <LV2|VST3> <plugin folder> <model 0|1> <block size> <in.wav> <out.wav>");

    const juce::String formatName (argv[1]);
    const juce::File pluginDir (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]));
    const int model = juce::String (argv[3]).getIntValue();
    const int blockSize = juce::String (argv[4]).getIntValue();
    const auto inFile = juce::File::getCurrentWorkingDirectory().getChildFile (argv[5]);
    const auto outFile = juce::File::getCurrentWorkingDirectory().getChildFile (argv[6]);
    if (blockSize <= 0)
        return fail ("the block size must be positive");

    juce::ScopedJuceInitialiser_GUI juceInit;
    std::unique_ptr<juce::AudioPluginFormat> format;
    juce::OwnedArray<juce::PluginDescription> found;
    if (formatName == "LV2")
    {
        format = std::make_unique<juce::LV2PluginFormat>();
        for (const auto& uri : format->searchPathsForPlugins (juce::FileSearchPath (pluginDir.getChildFile ("lv2").getFullPathName()), true, false))
            format->findAllTypesForFile (found, uri);
    }
    else
    {
        format = std::make_unique<juce::VST3PluginFormat>();
        for (const auto& file : format->searchPathsForPlugins (juce::FileSearchPath (pluginDir.getChildFile ("vst3").getFullPathName()), true, false))
            format->findAllTypesForFile (found, file);
    }
    if (found.size() != 1)
        return fail ("expected one plugin in " + pluginDir.getFullPathName() + ", found " + juce::String (found.size()));

    juce::String error;
    auto plugin = format->createInstanceFromDescription (*found[0], rate, blockSize, error);
    if (plugin == nullptr)
        return fail ("could not instantiate: " + error);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (inFile));
    if (reader == nullptr || reader->sampleRate != rate)
        return fail ("cannot read a 48 kHz file from " + inFile.getFullPathName());
    juce::AudioBuffer<float> audio (1, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, false);

    // The model through its parameter; the switch happens on the message thread, and a VST3 plugin hears
    // of the change in its next blocks. Then a fresh start, as a host's transport start gives.
    plugin->enableAllBuses();
    plugin->prepareToPlay (rate, blockSize);
    auto* modelParam = parameterNamed (*plugin, "Model");
    if (modelParam == nullptr)
        return fail ("the plugin has no Model parameter");
    modelParam->setValueNotifyingHost (model == 1 ? 1.0f : 0.0f);
    for (int i = 0; i < 10; ++i)
    {
        juce::AudioBuffer<float> silence (1, 256);
        silence.clear();
        processBlocks (*plugin, silence, 64, false);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }
    if (modelParam->getCurrentValueAsText() != (model == 1 ? "Lite" : "Full"))
        return fail ("the model did not change");
    plugin->releaseResources();
    plugin->prepareToPlay (rate, blockSize);

    processBlocks (*plugin, audio, blockSize, true);
    plugin->releaseResources();

    outFile.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream (outFile.createOutputStream());
    std::unique_ptr<juce::AudioFormatWriter> writer (stream == nullptr ? nullptr
                                                                       : wav.createWriterFor (stream.get(), rate, 1, 32, {}, 0));
    if (writer == nullptr)
        return fail ("cannot write " + outFile.getFullPathName());
    stream.release(); // the writer owns it now
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    return 0;
}
