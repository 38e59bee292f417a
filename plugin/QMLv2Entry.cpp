// The LV2 entry point. JUCE's LV2 wrapper (its descriptor compiled under the name qmJuceLv2Descriptor) makes
// and runs each instance; this file stands between it and the host so that the plugin also works in hosts
// that connect only audio and control ports and offer few features:
//
//  - the atom ports are optional: an unconnected input gets an empty sequence, an unconnected output a
//    scratch buffer (JUCE's wrapper writes parameter changes to it);
//  - Amount (percent), Model (0 Full, 1 Lite) and the lv2:enabled port are control inputs mapped onto the
//    processor's parameters; a port's value is applied when it changes, so a host's patch messages, the
//    editor and restored states are not overridden by ports the host leaves alone;
//  - a host without urid:map, options or bounded block lengths gets the first from here and its runs cut
//    into blocks no longer than the instance was prepared for;
//  - offline (freeWheeling on, or a host handing audio faster than real time), a model change made through
//    the port is finished before audio is processed.
//
// Hosts get JUCE's handle unchanged: the editor reaches the instance through instance-access and takes the
// handle as JUCE's own instance. What this file keeps per instance sits in a table, found by that handle.
//
// The Turtle is written by JUCE's helper program, which loads the binary and asks lv2_descriptor for its
// recall function: the one here lets JUCE write the bundle and then adds the ports above to dsp.ttl.

#include "QMMessageThreadCall.h"
#include "QMPluginEntry.h"
#include "QMPluginProcessor.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" const LV2_Descriptor* qmJuceLv2Descriptor (uint32_t index);

namespace
{
constexpr const char* turtleRecallUri = "https://lv2-extensions.juce.com/turtle_recall";

/** The block length an instance is prepared for when the host names none (samples). */
constexpr int32_t defaultBlockLength = 4096;

/** The longest block the atom output scratch holds events for (bytes). */
constexpr size_t scratchBytes = 16384;

/** Port numbers: JUCE's wrapper numbers audio inputs, audio outputs, then its five ports; ours follow. */
struct PortLayout
{
    uint32_t numInputs = 0, numOutputs = 0;

    uint32_t audioEnd() const noexcept { return numInputs + numOutputs; }
    uint32_t atomInput() const noexcept { return audioEnd(); }
    uint32_t atomOutput() const noexcept { return audioEnd() + 1; }
    uint32_t latency() const noexcept { return audioEnd() + 2; }
    uint32_t freeWheeling() const noexcept { return audioEnd() + 3; }
    uint32_t enabled() const noexcept { return audioEnd() + 4; }
    uint32_t amount() const noexcept { return audioEnd() + 5; }
    uint32_t model() const noexcept { return audioEnd() + 6; }
};

//==============================================================================
/** A URID map for hosts that offer none (then no atom reaches the plugin from outside, so the numbers only
    need to be consistent within the process). Any thread; called while instances are made, never in run. */
LV2_URID fallbackMap (LV2_URID_Map_Handle, const char* uri)
{
    static std::mutex lock;
    static std::vector<std::string> uris;
    const std::scoped_lock sl (lock);

    for (size_t i = 0; i < uris.size(); ++i)
        if (uris[i] == uri)
            return (LV2_URID) (i + 1);

    uris.emplace_back (uri);
    return (LV2_URID) uris.size();
}

const void* findFeature (const LV2_Feature* const* features, const char* uri)
{
    for (auto* const* f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, uri) == 0)
            return (*f)->data != nullptr ? (*f)->data : *f;
    return nullptr;
}

/** The host's bufs:maxBlockLength option (samples), or 0. */
int64_t findMaxBlockLength (const LV2_Options_Option* options, const LV2_URID_Map& map)
{
    if (options == nullptr)
        return 0;

    const auto key = map.map (map.handle, LV2_BUF_SIZE__maxBlockLength);
    const auto intType = map.map (map.handle, LV2_ATOM__Int);
    const auto longType = map.map (map.handle, LV2_ATOM__Long);

    for (auto* o = options; o->key != 0 || o->value != nullptr; ++o)
    {
        if (o->key != key || o->value == nullptr)
            continue;
        if (o->type == intType && o->size == sizeof (int32_t))
            return *static_cast<const int32_t*> (o->value);
        if (o->type == longType && o->size == sizeof (int64_t))
            return *static_cast<const int64_t*> (o->value);
    }
    return 0;
}

//==============================================================================
/** What this file keeps for one instance besides JUCE's. Made and destroyed on the host's thread that
    instantiates and cleans up; connect and run on the host's audio thread. */
struct Instance final
{

    LV2_Handle juceHandle = nullptr;
    const LV2_Descriptor* juce = nullptr;
    QMPluginProcessor* processor = nullptr;
    PortLayout layout;
    int32_t blockLength = defaultBlockLength;

    // The host's buffers; nullptr while unconnected.
    std::array<const float*, QMAudioProcessor::maxChannels> audioIn {};
    std::array<float*, QMAudioProcessor::maxChannels> audioOut {};
    const LV2_Atom_Sequence* atomIn = nullptr;
    LV2_Atom_Sequence* atomOut = nullptr;
    const float* freeWheeling = nullptr;
    const float* enabled = nullptr;
    const float* amount = nullptr;
    const float* model = nullptr;

    // The port values applied last (the parameters' values when the instance was made).
    float lastEnabled = 1.0f, lastAmount = 100.0f, lastModel = 0.0f;

    // What JUCE's wrapper is given in place of the host's enabled port and unconnected atom ports.
    float juceEnabled = 1.0f;
    LV2_URID sequenceType = 0;
    LV2_Atom_Sequence emptyInput {};
    alignas (8) std::array<std::byte, scratchBytes> outputScratch {};

    // The options JUCE's wrapper is made with (kept for its lifetime).
    LV2_URID_Map fallback { nullptr, fallbackMap };
    std::array<LV2_Options_Option, 2> options {};

    // Out-of-range port values, logged on the message thread; cleanup closes the log call before the
    // instance goes.
    std::atomic<float> clampedAmount { 0.0f }, clampedModel { 0.0f };
    std::atomic<bool> amountWasClamped { false }, modelWasClamped { false };
    QMMessageThreadCall logClamped { [this] { logClampedValues(); } };

    /** Audio thread: applies the ports whose values changed since the last block. True if the model
        parameter changed. */
    bool applyControlPorts()
    {
        bool modelChanged = false;

        if (amount != nullptr && *amount != lastAmount && ! std::isnan (*amount))
        {
            lastAmount = *amount;
            auto& param = processor->getAmountParam();
            const auto& range = param.getNormalisableRange();
            const auto percent = juce::jlimit (100.0f * range.start, 100.0f * range.end, lastAmount);
            if (percent != lastAmount)
                noteClamped (clampedAmount, amountWasClamped, lastAmount);
            param.setValueNotifyingHost (param.convertTo0to1 (percent / 100.0f));
        }

        if (model != nullptr && *model != lastModel && ! std::isnan (*model))
        {
            lastModel = *model;
            const int index = juce::jlimit (0, 1, (int) std::lround (juce::jlimit (-1.0f, 2.0f, lastModel)));
            if ((float) index != lastModel)
                noteClamped (clampedModel, modelWasClamped, lastModel);
            auto& param = processor->getModelParam();
            if (param.getIndex() != index)
            {
                param.setValueNotifyingHost (param.convertTo0to1 ((float) index));
                modelChanged = true;
            }
        }

        if (enabled != nullptr && *enabled != lastEnabled && ! std::isnan (*enabled))
        {
            lastEnabled = *enabled;
            processor->getBypassParam().setValueNotifyingHost (lastEnabled > 0.5f ? 0.0f : 1.0f);
        }

        // JUCE's wrapper sets the bypass parameter from its enabled port every block: it is given the
        // parameter's own value, so the editor's and the host's patch changes stand.
        juceEnabled = processor->getBypassParam().get() ? 0.0f : 1.0f;
        return modelChanged;
    }

    void noteClamped (std::atomic<float>& value, std::atomic<bool>& flag, float given)
    {
        value.store (given);
        flag.store (true);
        logClamped.trigger();
    }

    void logClampedValues()
    {
        if (amountWasClamped.exchange (false))
            juce::Logger::writeToLog ("[Quillmar] Amount " + juce::String (clampedAmount.load())
                                      + " % is out of range (0 to 120 %): using the nearest value");
        if (modelWasClamped.exchange (false))
            juce::Logger::writeToLog ("[Quillmar] Model " + juce::String (clampedModel.load())
                                      + " is out of range (0 Full, 1 Lite): using the nearest model");
    }

    /** Audio thread, offline only: waits until a model change has been made on the message thread
        (bounded, so that a host never hangs). */
    void finishModelChange() const
    {
        if (juce::MessageManager::existsAndIsCurrentThread())
            return; // the change was made synchronously

        for (int waited = 0; waited < 20000 && ! processor->isModelParameterSettled(); ++waited)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    void run (uint32_t numSamples)
    {
        // Offline, audio waits for a model change made through the port: for one made in this block, and
        // for one still under way when a host is found to run faster than real time.
        const bool modelChanged = applyControlPorts();
        const bool offline = (freeWheeling != nullptr && *freeWheeling > 0.5f) || processor->isRunningOffline();
        if (offline && (modelChanged || ! processor->isModelParameterSettled()))
            finishModelChange();

        for (uint32_t c = 0; c < layout.numInputs; ++c)
            if (audioIn[c] == nullptr)
                return silenceOutputs (numSamples);
        for (uint32_t c = 0; c < layout.numOutputs; ++c)
            if (audioOut[c] == nullptr)
                return silenceOutputs (numSamples);

        emptyInput.atom.type = sequenceType;
        emptyInput.atom.size = sizeof (LV2_Atom_Sequence_Body);
        emptyInput.body.unit = 0;
        emptyInput.body.pad = 0;

        // Runs longer than the instance was prepared for are cut; events go in with the first piece and
        // out with the last.
        for (uint32_t done = 0; done < numSamples;)
        {
            const auto piece = std::min<uint32_t> (numSamples - done, (uint32_t) blockLength);
            const bool first = done == 0, last = done + piece == numSamples;

            for (uint32_t c = 0; c < layout.numInputs; ++c)
                juce->connect_port (juceHandle, c, const_cast<float*> (audioIn[c] + done));
            for (uint32_t c = 0; c < layout.numOutputs; ++c)
                juce->connect_port (juceHandle, layout.numInputs + c, audioOut[c] + done);

            const auto* in = first && atomIn != nullptr ? atomIn : &emptyInput;
            juce->connect_port (juceHandle, layout.atomInput(), const_cast<LV2_Atom_Sequence*> (in));

            auto* out = last ? atomOut : nullptr;
            if (out == nullptr)
            {
                out = reinterpret_cast<LV2_Atom_Sequence*> (outputScratch.data());
                out->atom.type = 0;
                out->atom.size = (uint32_t) (outputScratch.size() - sizeof (LV2_Atom));
            }
            juce->connect_port (juceHandle, layout.atomOutput(), out);

            juce->run (juceHandle, piece);
            done += piece;
        }
    }

    void silenceOutputs (uint32_t numSamples)
    {
        for (uint32_t c = 0; c < layout.numOutputs; ++c)
            if (audioOut[c] != nullptr)
                std::fill (audioOut[c], audioOut[c] + numSamples, 0.0f);
    }

    /** Keeps the host's buffer of one port (ours or one JUCE's wrapper must not see directly). */
    void connect (uint32_t port, void* data)
    {
        if (port < layout.numInputs)
            audioIn[port] = static_cast<const float*> (data);
        else if (port < layout.audioEnd())
            audioOut[port - layout.numInputs] = static_cast<float*> (data);
        else if (port == layout.atomInput())
            atomIn = static_cast<const LV2_Atom_Sequence*> (data);
        else if (port == layout.atomOutput())
            atomOut = static_cast<LV2_Atom_Sequence*> (data);
        else if (port == layout.enabled())
            enabled = static_cast<const float*> (data);
        else if (port == layout.amount())
            amount = static_cast<const float*> (data);
        else if (port == layout.model())
            model = static_cast<const float*> (data);
        else if (port == layout.freeWheeling() || port == layout.latency())
        {
            if (port == layout.freeWheeling())
                freeWheeling = static_cast<const float*> (data);
            juce->connect_port (juceHandle, port, data);
        }
    }
};

//==============================================================================
/** The instances, found by JUCE's handle. Adding and removing lock; finding (in run) does not. */
class InstanceTable
{
public:
    bool add (Instance* instance)
    {
        const std::scoped_lock sl (lock);
        for (size_t i = 0; i < slots; ++i)
        {
            if (keys[i].load (std::memory_order_relaxed) == nullptr)
            {
                values[i] = instance;
                keys[i].store (instance->juceHandle, std::memory_order_release);
                return true;
            }
        }
        return false;
    }

    Instance* find (LV2_Handle handle) const noexcept
    {
        for (size_t i = 0; i < slots; ++i)
            if (keys[i].load (std::memory_order_acquire) == handle)
                return values[i];
        return nullptr;
    }

    Instance* remove (LV2_Handle handle)
    {
        const std::scoped_lock sl (lock);
        for (size_t i = 0; i < slots; ++i)
        {
            if (keys[i].load (std::memory_order_relaxed) == handle)
            {
                keys[i].store (nullptr, std::memory_order_release);
                return values[i];
            }
        }
        return nullptr;
    }

private:
    static constexpr size_t slots = 256;
    std::mutex lock;
    std::array<std::atomic<LV2_Handle>, slots> keys {};
    std::array<Instance*, slots> values {};
};

InstanceTable& instances()
{
    static InstanceTable table;
    return table;
}

const LV2_Descriptor& juceDescriptor()
{
    return *qmJuceLv2Descriptor (0);
}

//==============================================================================
LV2_Handle instantiate (const LV2_Descriptor*, double sampleRate, const char* bundlePath, const LV2_Feature* const* hostFeatures)
{
    auto instance = std::make_unique<Instance>();
    instance->juce = &juceDescriptor();

    const auto* hostMap = static_cast<const LV2_URID_Map*> (findFeature (hostFeatures, LV2_URID__map));
    const auto& map = hostMap != nullptr ? *hostMap : instance->fallback;

    const auto hostBlockLength = hostMap != nullptr
                                     ? findMaxBlockLength (static_cast<const LV2_Options_Option*> (
                                                               findFeature (hostFeatures, LV2_OPTIONS__options)),
                                                           map)
                                     : 0;
    instance->blockLength = hostBlockLength > 0 && hostBlockLength <= 65536 ? (int32_t) hostBlockLength
                                                                            : defaultBlockLength;
    instance->options[0] = { LV2_OPTIONS_INSTANCE, 0, map.map (map.handle, LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), map.map (map.handle, LV2_ATOM__Int), &instance->blockLength };
    instance->options[1] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
    instance->sequenceType = map.map (map.handle, LV2_ATOM__Sequence);

    // The host's features, with the map, the options and bounded block lengths as given here.
    const LV2_Feature mapFeature { LV2_URID__map, const_cast<LV2_URID_Map*> (&map) };
    const LV2_Feature optionsFeature { LV2_OPTIONS__options, instance->options.data() };
    const LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    std::vector<const LV2_Feature*> features { &mapFeature, &optionsFeature, &boundedFeature };
    for (auto* const* f = hostFeatures; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, LV2_URID__map) != 0 && std::strcmp ((*f)->URI, LV2_OPTIONS__options) != 0
            && std::strcmp ((*f)->URI, LV2_BUF_SIZE__boundedBlockLength) != 0)
            features.push_back (*f);
    features.push_back (nullptr);

    takeNewestPluginProcessor(); // none left over from an earlier attempt on this thread
    instance->juceHandle = instance->juce->instantiate (instance->juce, sampleRate, bundlePath, features.data());
    instance->processor = takeNewestPluginProcessor();

    if (instance->juceHandle == nullptr)
        return nullptr;

    if (instance->processor == nullptr || instance->processor->getTotalNumInputChannels() > QMAudioProcessor::maxChannels
        || instance->processor->getTotalNumOutputChannels() > QMAudioProcessor::maxChannels)
    {
        instance->juce->cleanup (instance->juceHandle);
        return nullptr;
    }

    auto& p = *instance->processor;
    instance->layout = { (uint32_t) p.getTotalNumInputChannels(), (uint32_t) p.getTotalNumOutputChannels() };
    instance->lastAmount = p.getAmountParam().get() * 100.0f;
    instance->lastModel = (float) p.getModelParam().getIndex();
    instance->lastEnabled = p.getBypassParam().get() ? 0.0f : 1.0f;
    instance->juceEnabled = instance->lastEnabled;
    instance->juce->connect_port (instance->juceHandle, instance->layout.enabled(), &instance->juceEnabled);

    if (! instances().add (instance.get()))
    {
        juce::Logger::writeToLog ("[Quillmar] Too many instances in one process");
        instance->juce->cleanup (instance->juceHandle);
        return nullptr;
    }

    return instance.release()->juceHandle;
}

void connectPort (LV2_Handle handle, uint32_t port, void* data)
{
    if (auto* instance = instances().find (handle))
        instance->connect (port, data);
}

void run (LV2_Handle handle, uint32_t numSamples)
{
    if (auto* instance = instances().find (handle))
        instance->run (numSamples);
}

void activate (LV2_Handle handle)
{
    if (auto* f = juceDescriptor().activate)
        f (handle);
}

void deactivate (LV2_Handle handle)
{
    if (auto* f = juceDescriptor().deactivate)
        f (handle);
}

void cleanup (LV2_Handle handle)
{
    // Host's thread, any. The log call is closed while JUCE's message thread still runs; the processor's
    // own teardown is in its destructor.
    std::unique_ptr<Instance> instance (instances().remove (handle));
    if (instance != nullptr)
        instance->logClamped.close();
    juceDescriptor().cleanup (handle);
}

//==============================================================================
/** Replaces the one occurrence of what in text; false if it is not there exactly once. */
bool replaceOnce (std::string& text, const std::string& what, const std::string& with)
{
    const auto at = text.find (what);
    if (at == std::string::npos || text.find (what, at + 1) != std::string::npos)
        return false;
    text.replace (at, what.size(), with);
    return true;
}

/** Adds the control ports and the optional atom ports and features to the dsp.ttl JUCE's wrapper wrote
    beside the library. Helper program's thread, at build time. */
bool amendDspTurtle (const char* libraryPath)
{
    auto* processor = new QMPluginProcessor();
    const PortLayout layout { (uint32_t) processor->getTotalNumInputChannels(),
                              (uint32_t) processor->getTotalNumOutputChannels() };
    delete processor;

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (libraryPath).getSiblingFile ("dsp.ttl");
    auto text = file.loadFileAsString().toStdString();

    const auto port = [] (uint32_t index)
    { return std::to_string (index); };
    const std::string ports =
        "\t] , [\n"
        "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
        "\t\tlv2:index "
        + port (layout.amount()) + " ;\n"
                                   "\t\tlv2:symbol \"amount\" ;\n"
                                   "\t\tlv2:name \"Amount\" ;\n"
                                   "\t\tlv2:default 100.0 ;\n"
                                   "\t\tlv2:minimum 0.0 ;\n"
                                   "\t\tlv2:maximum 120.0 ;\n"
                                   "\t\tunits:unit units:pc ;\n"
                                   "\t\tlv2:portProperty lv2:connectionOptional ;\n"
                                   "\t] , [\n"
                                   "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
                                   "\t\tlv2:index "
        + port (layout.model()) + " ;\n"
                                  "\t\tlv2:symbol \"model\" ;\n"
                                  "\t\tlv2:name \"Model\" ;\n"
                                  "\t\tlv2:default 0 ;\n"
                                  "\t\tlv2:minimum 0 ;\n"
                                  "\t\tlv2:maximum 1 ;\n"
                                  "\t\tlv2:portProperty lv2:integer , lv2:enumeration , lv2:connectionOptional ;\n"
                                  "\t\tlv2:scalePoint [\n"
                                  "\t\t\trdfs:label \"Full\" ;\n"
                                  "\t\t\trdf:value 0 ;\n"
                                  "\t\t] , [\n"
                                  "\t\t\trdfs:label \"Lite\" ;\n"
                                  "\t\t\trdf:value 1 ;\n"
                                  "\t\t] ;\n"
                                  "\t] ;\n"
                                  "\topts:supportedOption\n";

    const bool ok =
        replaceOnce (text, "\t] ;\n\topts:supportedOption\n", ports)
        && replaceOnce (text, "\t\tlv2:symbol \"in\" ;\n", "\t\tlv2:symbol \"in\" ;\n\t\tlv2:portProperty lv2:connectionOptional ;\n")
        && replaceOnce (text, "\t\tlv2:symbol \"out\" ;\n", "\t\tlv2:symbol \"out\" ;\n\t\tlv2:portProperty lv2:connectionOptional ;\n")
        && replaceOnce (text,
                        "\tlv2:requiredFeature\n\t\turid:map ,\n\t\topts:options ,\n\t\tbufs:boundedBlockLength ;\n",
                        "\tlv2:optionalFeature\n\t\turid:map ,\n\t\topts:options ,\n\t\tbufs:boundedBlockLength ;\n");

    if (! ok)
    {
        std::fprintf (stderr, "%s does not have the text the LV2 entry point amends\n", file.getFullPathName().toRawUTF8());
        return false;
    }
    return file.replaceWithText (text, false, false, "\n");
}

struct RecallFeature
{
    int (*doRecall) (const char*);
};

int recall (const char* libraryPath)
{
    const auto* juceRecall = static_cast<const RecallFeature*> (juceDescriptor().extension_data (turtleRecallUri));
    if (juceRecall == nullptr || juceRecall->doRecall == nullptr)
        return 1;
    if (const int result = juceRecall->doRecall (libraryPath); result != 0)
        return result;

    const juce::ScopedJuceInitialiser_GUI scope;
    return amendDspTurtle (libraryPath) ? 0 : 1;
}

const void* extensionData (const char* uri)
{
    static const RecallFeature recallFeature { recall };
    if (std::strcmp (uri, turtleRecallUri) == 0)
        return &recallFeature;
    return juceDescriptor().extension_data (uri);
}
} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    static const LV2_Descriptor descriptor { juceDescriptor().URI, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData };
    return index == 0 ? &descriptor : nullptr;
}
