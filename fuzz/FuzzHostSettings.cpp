// libFuzzer target: the standalone host started on a settings file of any content, with its loading of
// the device setup and instance graph and the migrations of older formats; then one block of audio and
// the save on the way out.

#include "QMEngineFactory.h"
#include "QMInstanceGraphStore.h"
#include "QMStandaloneHost.h"
#include "TestAudioDevice.h"

#include <cstdint>

namespace
{
constexpr int maxGraphElements = 24;

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Quillmar";
    options.filenameSuffix = ".settings";
    options.millisecondsBeforeSaving = -1;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The host needs a message thread: the fuzzing thread is it, for the whole run. JUCE is never shut
    // down: libFuzzer leaves through exit(), after the statics its shutdown would still use are gone.
    juce::initialiseJuce_GUI();

    // The built-in models stay decoded for the whole run, so the instances of every input share them
    // instead of opening and decoding a container each.
    static const pse::QMSharedModel models[] = { pse::getBuiltInModel (pse::QMModelKind::full),
                                                 pse::getBuiltInModel (pse::QMModelKind::lite) };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    static const juce::TemporaryFile scratch (".settings");
    const auto file = scratch.getFile();
    file.replaceWithData (data, size);

    // A file it cannot read is moved aside under a new name each time: the copies are clutter here.
    QMSettingsFile settings (file, settingsOptions());
    if (settings.getProblem() == QMSettingsFile::Problem::setAside)
        settings.getSetAsideFile().deleteFile();

    // Every instance costs an engine (a Full one allocates and clears 4 MB of histories, tens of
    // milliseconds under the sanitizers), so an input that lists a few hundred of them only measures the
    // allocator and outlasts the fuzzer's time-out. Graphs of more elements than that (nodes, connections or
    // entries of the older list) are left out: how the host reads a graph does not change with its length.
    if (const auto graph = settings.getXmlValue ("instanceGraph"); graph != nullptr && graph->getNumChildElements() > maxGraphElements)
        return -1;

    {
        const std::vector<qmtest::TestDeviceSpec> devices {
            { "Eight", qmtest::channelNames ("In", 8), qmtest::channelNames ("Out", 8) },
            { "Two", qmtest::channelNames ("Small In", 2), qmtest::channelNames ("Small Out", 2) }
        };
        QMStandaloneHost host (&settings, [&devices] (juce::AudioDeviceManager& dm)
                               { dm.addAudioDeviceType (std::make_unique<qmtest::TestAudioDeviceType> (devices)); });

        if (auto* device = dynamic_cast<qmtest::TestAudioDevice*> (host.getDeviceManager().getCurrentAudioDevice()))
        {
            std::vector<std::vector<float>> inputs ((size_t) device->getInputChannelNames().size(), std::vector<float> (64, 0.1f));
            device->process (inputs);
        }
    }
    return 0;
}
