#include "QMPluginProcessor.h"

#include "QMEngineFactory.h"

#include <cmath>

namespace
{
constexpr int stateSize = 9;

/** The blob of a new instance: not bypassed, amount 1.0, Full. */
juce::MemoryBlock defaultState()
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeByte (0);
    out.writeFloat (1.0f);
    out.writeInt (0);
    out.flush();
    return block;
}

/** True for a blob the processor can have written: 9 bytes, bypass 0 or 1, a finite amount within
    0 … 1.2, model 0 or 1. */
bool isValidState (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes != stateSize)
        return false;

    juce::MemoryInputStream in (data, (size_t) sizeInBytes, false);
    const auto bypass = (std::uint8_t) in.readByte();
    const float amount = in.readFloat();
    const int model = in.readInt();
    return bypass <= 1 && std::isfinite (amount) && amount >= 0.0f && amount <= 1.2f && (model == 0 || model == 1);
}
} // namespace

QMPluginProcessor::QMPluginProcessor()
    : QMPluginProcessor (&QMAudioProcessor::createLoadedEngine)
{
}

QMPluginProcessor::QMPluginProcessor (EngineFactory engineFactory)
    : QMAudioProcessor (pse::QMModelKind::full, std::move (engineFactory))
{
    auto model = std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "model", 1 },
                                                               "Model",
                                                               juce::StringArray { "Full", "Lite" },
                                                               0);
    modelParameter = model.get();
    addParameter (model.release());

    // Hosts call with blocks of several hops (PipeWire's default is 1024 samples): analysed on the worker,
    // their results would reach the filters a block late.
    setBlockAnalysis (pse::QMBlockAnalysis::inlineWhenLong);

    modelParameter->addListener (this);
}

QMPluginProcessor::~QMPluginProcessor()
{
    // Host's thread, whichever it is. A switch already running on the message thread tells the host
    // nothing more and is waited for; one not started is dropped.
    beginTeardown();
    modelUpdate.close();
    parameterUpdate.close();
    offlineLog.close();
    modelParameter->removeListener (this);

    // The switch's change message may be in the middle of its delivery on the message thread; let it
    // finish before the broadcaster goes (bounded: a host whose message thread waits for this one
    // would otherwise never get it back).
    if (! QMMessageThreadCall::waitForMessageThread (2000))
        juce::Logger::writeToLog ("[Quillmar] The message thread did not answer while an instance was freed");
}

bool QMPluginProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    return in == layouts.getMainOutputChannelSet()
           && (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo());
}

void QMPluginProcessor::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    offlineDetector.reset (sampleRate);
    fasterThanRealtime.store (false, std::memory_order_relaxed);
    QMAudioProcessor::prepareToPlay (sampleRate, maximumBlockSize);

    if (! isEnginePrepared())
        juce::Logger::writeToLog (describeUnsupportedRate (sampleRate, getSupportedRates()));
}

juce::String QMPluginProcessor::describeUnsupportedRate (double sampleRate, const std::vector<int>& supported)
{
    if (supported.empty())
        return "[Quillmar] No model is loaded: audio passes through unchanged";

    juce::StringArray rates;
    for (auto rate : supported)
        rates.add (juce::String (rate));
    return "[Quillmar] Sample rate " + juce::String (sampleRate, 0) + " Hz is not supported by the model (supported: "
           + rates.joinIntoString (", ") + " Hz): audio passes through unchanged";
}

const juce::String QMPluginProcessor::getProgramName (int index)
{
    return index == 0 ? "Default" : juce::String();
}

void QMPluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Every block counts, bypassed or not, so that the measured pace is the host's.
    const bool wasFast = fasterThanRealtime.load (std::memory_order_relaxed);
    const bool fast = offlineDetector.update (buffer.getNumSamples(), paceClock());
    if (fast != wasFast)
    {
        fasterThanRealtime.store (fast, std::memory_order_relaxed);
        offlineLog.trigger();
    }

    QMAudioProcessor::processBlock (buffer, midi);
}

bool QMPluginProcessor::isRunningOffline() const noexcept
{
    return isNonRealtime() || fasterThanRealtime.load (std::memory_order_relaxed);
}

void QMPluginProcessor::logOfflineChange()
{
    const bool fast = fasterThanRealtime.load (std::memory_order_relaxed);
    if (fast != loggedFasterThanRealtime)
    {
        loggedFasterThanRealtime = fast;
        juce::Logger::writeToLog (fast ? fasterThanRealtimeMessage : realtimeAgainMessage);
    }
}

juce::AudioProcessorParameter* QMPluginProcessor::getBypassParameter() const
{
    return &getBypassParam();
}

void QMPluginProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // Waits for a switch under way on the message thread (setModel serialises them), or makes one the host
    // asked for that has not started yet: the state holds the model the parameter shows.
    modelUpdate.cancel();
    applyModelParameter();
    QMAudioProcessor::getStateInformation (destData);
}

void QMPluginProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // A state restored now replaces any model change the host asked for before it.
    modelUpdate.cancel();

    if (isValidState (data, sizeInBytes))
    {
        QMAudioProcessor::setStateInformation (data, sizeInBytes);
    }
    else
    {
        const auto defaults = defaultState();
        QMAudioProcessor::setStateInformation (defaults.getData(), (int) defaults.getSize());
    }

    syncModelParameter();
}

void QMPluginProcessor::parameterValueChanged (int, float)
{
    // Hosts set parameters from any thread; a model switch builds engines, so it runs on the message thread.
    if (juce::MessageManager::existsAndIsCurrentThread())
        applyModelParameter();
    else
        modelUpdate.trigger();
}

bool QMPluginProcessor::isModelParameterSettled() const noexcept
{
    // The update's flag is cleared before its callback starts the switch, so the index comparison covers
    // the moment between the two.
    return ! modelUpdate.isPending() && ! isSwitchingModel()
           && modelParameter->getIndex() == pse::toStoredModel (getCurrentModel());
}

void QMPluginProcessor::modelSwitched()
{
    parameterUpdate.trigger();
}

void QMPluginProcessor::followModelSwitch()
{
    // A host's model change still waiting to be applied wins over the model in use.
    if (! modelUpdate.isPending())
        syncModelParameter();
}

void QMPluginProcessor::applyModelParameter()
{
    // The parameter's index is the stored model number: 0 Full, 1 Lite.
    const auto wanted = pse::fromStoredModel (modelParameter->getIndex());
    if (wanted != getCurrentModel() && ! setModel (wanted, true))
        syncModelParameter(); // the previous model stays: so does the parameter
}

void QMPluginProcessor::syncModelParameter()
{
    const int index = pse::toStoredModel (getCurrentModel());
    if (modelParameter->getIndex() != index)
        *modelParameter = index;
}
