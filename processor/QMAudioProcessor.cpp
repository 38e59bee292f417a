/*
 * Feeds each audio block through one engine per channel, in place, and replaces those engines when
 * the model or the channel count changes. New engines are built and prepared while the old ones
 * stay installed, then swapped in under engineLock, so the audio thread waits only for a pointer
 * exchange. The constructor fills engines[0], prepareToPlay sizes and prepares the set, and
 * processBlock hands each engine its settings just before it runs. Queries for the user interface
 * take the same engineLock, so an engine cannot be replaced while one reads it. Saved state goes
 * back through the parameters and setModel.
 */
#include "QMAudioProcessor.h"

#include "QMEngineFactory.h"

#include <algorithm>
#include <cmath>

namespace
{
// Upper end of the amount range, shown as 120 because the parameter's text is the value times 100.
constexpr float maxAmount = 1.2f;

// Gives 0 for an empty block. A NaN sample is skipped, because std::max keeps its first argument
// when the comparison is false.
float peakOf (const float* samples, int numSamples) noexcept
{
    float peak = 0.0f;
    for (int i = 0; i < numSamples; ++i)
        peak = std::max (peak, std::abs (samples[i]));
    return peak;
}
} // namespace

//==============================================================================
QMAudioProcessor::QMAudioProcessor (pse::QMModelKind model)
    : QMAudioProcessor (model, &QMAudioProcessor::createLoadedEngine)
{
}

// The factory is called here and kept for later calls from resizeEngines and setModel, so whatever
// it captures must outlive the processor.
QMAudioProcessor::QMAudioProcessor (pse::QMModelKind model, EngineFactory factory)
    : juce::AudioProcessor (makeBuses()),
      engineFactory (std::move (factory))
{
    jassert (engineFactory != nullptr);

    // The engine is created and its model loaded before any parameter exists; a model that did not
    // load is deliberately accepted: such an engine passes audio through unchanged.
    currentModel.store (model, std::memory_order_release);
    engines[0] = engineFactory (model);
    if (engines[0] == nullptr)
        engines[0] = pse::createEngine (model);

    inputPeak.store (0.0f, std::memory_order_relaxed);
    outputPeak.store (0.0f, std::memory_order_relaxed);
    std::fill (std::begin (inputRing), std::end (inputRing), 0.0f);
    inputRingIndex = 0;
    inputHistory.reset (0.0f);

    // The raw pointer is taken before release() hands ownership to the base class, which deletes
    // the parameter. The pointer therefore stays valid as long as the processor does and must not
    // be deleted here.
    auto bypass = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "bypass", 1 }, "Bypass", false);
    bypassParameter = bypass.get();
    addParameter (bypass.release());

    // The interval of 0 makes the range continuous and the skew of 1 makes it linear, so the
    // default of 1.0 is about 0.833 in the host's normalised scale. As text, 0.5 reads "50", and
    // typing "120" gives 1.2.
    auto amount = std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { "isolation", 1 },
        "Amount",
        juce::NormalisableRange<float> (0.0f, maxAmount, 0.0f, 1.0f),
        1.0f,
        juce::AudioParameterFloatAttributes()
            .withLabel ("%")
            .withStringFromValueFunction ([] (float value, int)
                                          { return juce::String (juce::roundToInt (value * 100.0f)); })
            .withValueFromStringFunction ([] (const juce::String& text)
                                          { return (float) (text.getDoubleValue() / 100.0); }));
    amountParameter = amount.get();
    addParameter (amount.release());
}

QMAudioProcessor::~QMAudioProcessor()
{
    // A switch running on another thread finishes first (it uses the engines, the parameters and the
    // change broadcaster); then the engines' workers are joined before the base class goes away.
    beginTeardown();
    const juce::ScopedLock switchLock (modelSwitchLock);
    const juce::ScopedLock sl (engineLock);
    for (auto& e : engines)
        e.reset();
}

juce::AudioProcessor::BusesProperties QMAudioProcessor::makeBuses()
{
    return BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::mono(), true)
        .withOutput ("Output", juce::AudioChannelSet::mono(), true);
}

// The outcome of loading is not returned; a caller that needs to know asks isModelLoaded, as
// setModel does. The constructor and resizeEngines take the engine either way.
std::unique_ptr<pse::QMDereverbEngine> QMAudioProcessor::createLoadedEngine (pse::QMModelKind model)
{
    auto newEngine = pse::createEngine (model);
    newEngine->useWorkerThread = true;
    pse::loadEngineModel (model, *newEngine);
    return newEngine;
}

float QMAudioProcessor::clampedAmount() const noexcept
{
    // jlimit lets a NaN through, so the finite check comes first. Any non-finite amount, infinity
    // included, becomes 1.0 rather than an end of the range.
    const auto amount = amountParameter->get();
    return std::isfinite (amount) ? juce::jlimit (0.0f, maxAmount, amount) : 1.0f;
}

bool QMAudioProcessor::isBypassed() const noexcept
{
    // The raw value, so that a host-set 0.5 already counts as bypassed.
    return static_cast<const juce::AudioProcessorParameter*> (bypassParameter)->getValue() >= 0.5f;
}

//==============================================================================
bool QMAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainInputChannelSet() == juce::AudioChannelSet::mono()
           && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::mono();
}

void QMAudioProcessor::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    // Stored even if preparing fails below, so that a later setModel can prepare its engines with
    // the same values.
    preparedSampleRate.store (sampleRate);
    preparedBlockSize.store (maximumBlockSize);

    // One engine per channel of the layout the host chose (the standalone host's is always mono).
    const int channels = juce::jlimit (1, maxChannels, std::max (getTotalNumInputChannels(), getTotalNumOutputChannels()));
    Engines removed; // joined after the locks are released
    // getNumEngines has released engineLock again before modelSwitchLock is taken, which keeps the
    // lock order. With an unchanged count, modelSwitchLock is not touched, so a device restart
    // need not wait for a running model switch here.
    if (channels != getNumEngines())
    {
        const juce::ScopedLock switchLock (modelSwitchLock);
        resizeEngines (channels, removed);
    }

    int latency = 0;
    {
        const juce::ScopedLock sl (engineLock);
        bool ok = true;
        // prepare stands left of && so that it runs for each engine even after one has failed. One
        // failure is enough to leave the reported latency at 0.
        for (int c = 0; c < numEngines; ++c)
            ok = engines[(size_t) c]->prepare (sampleRate, maximumBlockSize) && ok;
        if (ok)
            latency = engines[0]->getLatencySamples();
    }

    setLatencySamples (latency);
}

void QMAudioProcessor::resizeEngines (int count, Engines& removed)
{
    // Filled before engineLock is taken, so that the slow construction does not hold up the audio
    // thread.
    Engines added;
    const auto model = getCurrentModel();
    for (int c = numEngines; c < count; ++c)
    {
        // An engine whose model did not load passes its channel through, as the first one does.
        added[(size_t) c] = engineFactory (model);
        if (added[(size_t) c] == nullptr)
            added[(size_t) c] = pse::createEngine (model);
    }

    const juce::ScopedLock sl (engineLock);
    // At most one of the two loops runs. Going from 1 to 2 moves added[1] into engines[1]; going
    // from 2 to 1 moves engines[1] into removed[1], whose destruction is left to the caller.
    for (int c = numEngines; c < count; ++c)
        std::swap (engines[(size_t) c], added[(size_t) c]);
    for (int c = count; c < numEngines; ++c)
        std::swap (engines[(size_t) c], removed[(size_t) c]);
    numEngines = count;
}

void QMAudioProcessor::releaseResources()
{
    // The engine and its worker stay as they are until the next prepareToPlay.
}

void QMAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    // Without channels there is nothing to measure, so the peaks drop to 0 instead of keeping the
    // last block's values. The input history stays as it was.
    if (buffer.getNumChannels() <= 0)
    {
        inputPeak.store (0.0f, std::memory_order_relaxed);
        outputPeak.store (0.0f, std::memory_order_relaxed);
        return;
    }

    float* samples = buffer.getWritePointer (0);
    const int numSamples = std::max (0, buffer.getNumSamples());

    float peak = 0.0f;
    // Recording comes before the bypass check, so the input peak and history stay current while
    // bypassed or switching. It must also precede the engines, which overwrite the buffer. Of a
    // block longer than 2048 samples, only the last 2048 remain in the ring.
    for (int i = 0; i < numSamples; ++i)
    {
        const float x = samples[i];
        inputRing[inputRingIndex] = x;
        inputRingIndex = (inputRingIndex + 1) % inputHistorySize;
        peak = std::max (peak, std::abs (x));
    }
    inputPeak.store (peak, std::memory_order_relaxed);

    // Oldest first: positions index … 2047, then 0 … index − 1.
    const int start = inputRingIndex;
    // inputRingIndex is the next slot to be written, hence the oldest sample. With start = 500,
    // firstPart is 1548: i = 0 reads slot 500, i = 1547 reads slot 2047, i = 1548 reads slot 0 and
    // i = 2047 reads slot 499.
    const int firstPart = inputHistorySize - start;
    inputHistory.write ([this, start, firstPart] (int i)
                        { return i < firstPart ? inputRing[start + i] : inputRing[i - firstPart]; });

    // The buffer is left untouched on this path, so the output peak equals the input peak.
    // Returning here also avoids engineLock.
    if (isBypassed() || switchingModel.load (std::memory_order_acquire))
    {
        outputPeak.store (peak, std::memory_order_relaxed);
        return;
    }

    {
        // Held for the whole run, so that neither setModel nor resizeEngines can take an engine
        // away in mid-block.
        const juce::ScopedLock sl (engineLock);
        const float amount = clampedAmount();
        const bool offline = isProcessingOffline();
        const auto analysis = blockAnalysis.load (std::memory_order_relaxed);
        // Channels beyond the number of engines keep their input samples.
        const int channels = std::min (buffer.getNumChannels(), numEngines);
        for (int c = 0; c < channels; ++c)
        {
            auto& e = *engines[(size_t) c];
            e.amount.store (amount, std::memory_order_relaxed);
            e.awaitResults.store (offline, std::memory_order_relaxed);
            e.blockAnalysis.store (analysis, std::memory_order_relaxed);
            e.process (buffer.getWritePointer (c), numSamples);
        }
    }

    // samples still points at channel 0, which the engine has overwritten in place, so this
    // measures the processed signal.
    outputPeak.store (peakOf (samples, numSamples), std::memory_order_relaxed);
}

//==============================================================================
bool QMAudioProcessor::setModel (pse::QMModelKind wanted, bool notifyHost)
{
    if (wanted == currentModel.load (std::memory_order_acquire))
        return true;

    const juce::ScopedLock switchLock (modelSwitchLock);

    // Checked again because another thread may have completed a switch to the same model while
    // this one waited for the lock.
    if (wanted == currentModel.load (std::memory_order_acquire))
        return true;

    switchingModel.store (true, std::memory_order_release);
    const auto fail = [this]
    {
        switchingModel.store (false, std::memory_order_release);
        return false;
    };

    // numEngines changes only under modelSwitchLock, which is held here.
    const int count = numEngines;
    const double rate = preparedSampleRate.load();
    const int blockSize = preparedBlockSize.load();
    Engines newEngines;
    for (int c = 0; c < count; ++c)
    {
        auto& newEngine = newEngines[(size_t) c];
        newEngine = engineFactory (wanted);
        // The order matters: the null test guards the calls after it. Before the first
        // prepareToPlay the rate and block size are 0, so prepare is skipped and the engine is
        // accepted unprepared; prepareToPlay prepares it later.
        if (newEngine == nullptr || ! newEngine->isModelLoaded()
            || (rate > 0.0 && blockSize > 0 && ! newEngine->prepare (rate, blockSize)))
        {
            // All channels switch or none does: if channel 1 fails, the engine already made for
            // channel 0 is dropped too, and currentModel keeps its value.
            for (auto& e : newEngines)
                e.reset();
            return fail();
        }
        newEngine->amount.store (clampedAmount(), std::memory_order_relaxed);
    }

    // Read before the swap, because afterwards newEngines holds the old engines.
    const int latency = newEngines[0]->isPrepared() ? newEngines[0]->getLatencySamples() : 0;

    {
        const juce::ScopedLock sl (engineLock);
        for (int c = 0; c < count; ++c)
            std::swap (engines[(size_t) c], newEngines[(size_t) c]);
        currentModel.store (wanted, std::memory_order_release);
    }

    // The old engines: stop and join their workers outside engineLock.
    for (auto& e : newEngines)
        e.reset();

    const bool hostListens = ! tearingDown.load (std::memory_order_acquire);
    if (hostListens)
        setLatencySamples (latency);
    sendChangeMessage();
    // The model is not a parameter, so the host learns only through this call that the state it
    // would save has changed.
    if (notifyHost && hostListens)
        updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));

    // Cleared only after the latency has been reported, so blocks normally resume through the new
    // engines once the host has been told. modelSwitched then already sees the switch as finished.
    switchingModel.store (false, std::memory_order_release);
    modelSwitched();
    return true;
}

//==============================================================================
std::uint32_t QMAudioProcessor::readInputHistory (float* destination) const noexcept
{
    return inputHistory.read (destination);
}

int QMAudioProcessor::getNumMaskBands() const
{
    const juce::ScopedLock sl (engineLock);
    // engines[0] can be used without a null check here and in the queries below: the constructor
    // fills it, resizeEngines is never asked for fewer than one, and setModel swaps in only
    // non-null engines.
    return engines[0]->getNumMaskBands();
}

float QMAudioProcessor::getMaskBandFrequency (int band) const
{
    const juce::ScopedLock sl (engineLock);
    return engines[0]->getMaskBandFrequency (band);
}

std::uint32_t QMAudioProcessor::readMaskSnapshot (void* destination) const
{
    const juce::ScopedLock sl (engineLock);
    return engines[0]->readMaskSnapshot (destination);
}

std::uint64_t QMAudioProcessor::getDroppedFrameCount() const
{
    const juce::ScopedLock sl (engineLock);
    return engines[0]->droppedFrames.load (std::memory_order_relaxed);
}

bool QMAudioProcessor::isEngineBehind() const
{
    const juce::ScopedLock sl (engineLock);
    return engines[0]->behind;
}

bool QMAudioProcessor::isEnginePrepared() const
{
    const juce::ScopedLock sl (engineLock);
    return engines[0]->isPrepared();
}

std::vector<int> QMAudioProcessor::getSupportedRates() const
{
    const juce::ScopedLock sl (engineLock);
    return engines[0]->getSupportedRates();
}

int QMAudioProcessor::getNumEngines() const
{
    const juce::ScopedLock sl (engineLock);
    return numEngines;
}

//==============================================================================
void QMAudioProcessor::setChannelNames (const juce::String& inputName, const juce::String& outputName)
{
    if (inputName == inputChannelName && outputName == outputChannelName)
        return;

    inputChannelName = inputName;
    outputChannelName = outputName;
    sendChangeMessage();
}

juce::String QMAudioProcessor::getChannelName (bool isInput) const
{
    const auto& assigned = isInput ? inputChannelName : outputChannelName;
    if (assigned.isNotEmpty())
        return assigned;

    if (const auto* bus = getBus (isInput, 0))
        return bus->getName();

    return {};
}

//==============================================================================
void QMAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // The true argument appends to what the block already holds. The order and sizes, 1 + 4 + 4
    // bytes, must match the reads in setStateInformation.
    juce::MemoryOutputStream out (destData, true);
    out.writeByte (isBypassed() ? 1 : 0);
    out.writeFloat (amountParameter->get());
    out.writeInt (pse::toStoredModel (getCurrentModel()));
}

void QMAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 4)
        return;

    juce::MemoryInputStream in (data, (size_t) sizeInBytes, false);

    const bool bypass = in.readByte() != 0;
    // Setting only a value that differs spares the host a needless parameter notification.
    if (bypass != isBypassed())
        bypassParameter->setValueNotifyingHost (bypass ? 1.0f : 0.0f);

    // readFloat yields 0 when fewer than four bytes remain. A NaN or infinite amount would pass every
    // range clamp and silence the instance for good, so it leaves the amount as it is.
    const float amount = in.readFloat();
    if (std::isfinite (amount) && ! juce::approximatelyEqual (amount, amountParameter->get()))
    {
        // The host call expects a normalised value. A stored 0.6 becomes 0.5; a stored 3.0 is
        // first limited to 1.2 and becomes 1.0.
        const auto& range = amountParameter->getNormalisableRange();
        amountParameter->setValueNotifyingHost (range.convertTo0to1 (range.snapToLegalValue (amount)));
    }

    // Five bytes have been read by now, so a 9-byte state has exactly the 4 left that the model
    // needs, while an 8-byte one has 3 and is not read further.
    if (in.getNumBytesRemaining() >= 4)
        setModel (pse::fromStoredModel (in.readInt()), false);
}

//==============================================================================
namespace
{
QMAudioProcessor::EditorFactory& installedEditorFactory()
{
    // Created on first use, so a factory can be installed at any point of start-up, whatever the
    // order of static initialisation. All processors share it.
    static QMAudioProcessor::EditorFactory factory;
    return factory;
}
} // namespace

void QMAudioProcessor::setEditorFactory (EditorFactory factory)
{
    installedEditorFactory() = std::move (factory);
}

juce::AudioProcessorEditor* QMAudioProcessor::createEditor()
{
    // An empty std::function tests false and leads to the generic editor. The caller owns the
    // editor returned.
    if (const auto& factory = installedEditorFactory())
        return factory (*this);

    return new juce::GenericAudioProcessorEditor (*this);
}

bool QMAudioProcessor::hasEditor() const { return true; }

const juce::String QMAudioProcessor::getName() const { return "Quillmar"; }
bool QMAudioProcessor::acceptsMidi() const { return false; }
bool QMAudioProcessor::producesMidi() const { return false; }
bool QMAudioProcessor::isMidiEffect() const { return false; }
bool QMAudioProcessor::supportsMPE() const { return false; }
double QMAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool QMAudioProcessor::supportsDoublePrecisionProcessing() const { return false; }

// One nameless program is reported and the program calls do nothing, so state is kept only through
// the state functions above.
int QMAudioProcessor::getNumPrograms() { return 1; }
int QMAudioProcessor::getCurrentProgram() { return 0; }
void QMAudioProcessor::setCurrentProgram (int) {}
const juce::String QMAudioProcessor::getProgramName (int) { return {}; }
void QMAudioProcessor::changeProgramName (int, const juce::String&) {}
