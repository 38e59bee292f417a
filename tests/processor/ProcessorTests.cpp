/*
 * Drives a QMAudioProcessor through its public interface and checks its parameters, saved state,
 * block processing, model switches, channel names and mask readout. Each test hands the processor
 * an engine factory; most use fake engines that halve their input, so a sample shows whether it
 * went through the engine, and the factory's record shows which engine was built and how often it
 * was called. Change messages are delivered asynchronously, so tests dispatch them before reading
 * a listener's count. The last test runs a real engine with a worker thread and therefore has to
 * wait for results.
 */
#include "ProcessorTestSupport.h"

#include "QMEngineFactory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using pse::QMModelKind;
using qmtest::FakeEngineFactory;
using qmtest::processMono;

constexpr auto lite = QMModelKind::lite;
constexpr auto full = QMModelKind::full;

namespace
{
// Views a parameter through its base class, so that base members can be called on it and its
// address compared with the entries of getParameters().
juce::AudioProcessorParameter& asBase (juce::AudioProcessorParameter& p) { return p; }

// Takes the raw host value rather than a bool, so that tests can probe both sides of the switching
// point, such as 0.49 and 0.5.
void setBypassValue (QMAudioProcessor& processor, float value)
{
    asBase (processor.getBypassParam()).setValueNotifyingHost (value);
}

void setAmount (QMAudioProcessor& processor, float realValue)
{
    // The host side speaks in normalised 0 to 1 values, so the real amount (0 to 1.2) has to be
    // converted through the parameter's own range first.
    auto& amount = processor.getAmountParam();
    amount.setValueNotifyingHost (amount.convertTo0to1 (realValue));
}

// Counts delivered callbacks, not sent messages: JUCE merges change messages that are still
// pending, so a test must dispatch after each step it wants counted separately.
struct ChangeCounter : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
};

/** Counts the host notifications that say non-parameter state changed. */
struct HostDisplayCounter : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        // Other change details, such as latency or parameter info, arrive through the same
        // callback and must not be counted.
        if (details.nonParameterStateChanged)
            ++nonParameterChanges;
    }
    int nonParameterChanges = 0;
};

// Returns a copy of the input history, oldest sample first. The reader writes inputHistorySize
// values, so the vector must have that size beforehand.
std::vector<float> history (const QMAudioProcessor& processor)
{
    std::vector<float> h (QMAudioProcessor::inputHistorySize);
    processor.readInputHistory (h.data());
    return h;
}
} // namespace

//==============================================================================
TEST (ProcessorSetup, BusesParametersAndHostAnswers)
{
    // The function from get() keeps a pointer to this object, so the factory is declared before
    // the processor and outlives it.
    FakeEngineFactory factory;
    QMAudioProcessor processor (full, factory.get());

    EXPECT_EQ (processor.getName(), "Quillmar");
    EXPECT_EQ (processor.getTotalNumInputChannels(), 1);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::mono());
    EXPECT_TRUE (processor.checkBusesLayoutSupported (layout));
    // Only the output changes to stereo, so the refusal comes from the output side while the input
    // is still mono.
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layout));

    const auto& params = processor.getParameters();
    ASSERT_EQ (params.size(), 2);
    // The order is fixed as well as the count: bypass is parameter 0 and amount is parameter 1.
    EXPECT_EQ (params[0], &asBase (processor.getBypassParam()));
    EXPECT_EQ (params[1], &asBase (processor.getAmountParam()));
    EXPECT_EQ (processor.getBypassParam().getParameterID(), "bypass");
    EXPECT_EQ (processor.getBypassParam().getName (100), "Bypass");
    EXPECT_FALSE (processor.getBypassParam().get());
    EXPECT_EQ (processor.getAmountParam().getParameterID(), "isolation");
    EXPECT_EQ (processor.getAmountParam().getName (100), "Amount");
    EXPECT_EQ (processor.getAmountParam().getLabel(), "%");
    // The default is 100 %, which is below the top of the range at 120 %.
    EXPECT_FLOAT_EQ (processor.getAmountParam().get(), 1.0f);
    EXPECT_FLOAT_EQ (processor.getAmountParam().range.start, 0.0f);
    EXPECT_FLOAT_EQ (processor.getAmountParam().range.end, 1.2f);

    EXPECT_TRUE (processor.hasEditor());
    EXPECT_FALSE (processor.acceptsMidi() || processor.producesMidi() || processor.isMidiEffect());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentModel(), full);
    EXPECT_EQ (processor.getNumMaskBands(), 128);
}

TEST (ProcessorSetup, BuildsTheEngineOfItsModel)
{
    for (const auto model : { lite, full })
    {
        FakeEngineFactory factory;
        QMAudioProcessor processor (model, factory.get());
        EXPECT_EQ (processor.getCurrentModel(), model);
        EXPECT_EQ (factory.latest().model, model);
        // The fake factory switches the worker thread on itself, so this checks that the
        // processor's constructor leaves the setting alone.
        EXPECT_TRUE (factory.latest().useWorkerThread);
    }
}

TEST (ProcessorSetup, AmountTextIsPercent)
{
    FakeEngineFactory factory;
    QMAudioProcessor processor (full, factory.get());
    auto& amount = asBase (processor.getAmountParam());
    const auto& range = processor.getAmountParam().range;

    // Text is rounded to whole percent: 0.333 gives 33.3 and so "33", while 0.996 gives 99.6 and
    // so "100". The maximum length passed below is 2, yet three-digit texts are expected in full.
    const struct
    {
        float value;
        const char* text;
    } toText[] = { { 1.0f, "100" }, { 1.2f, "120" }, { 0.0f, "0" }, { 0.333f, "33" }, { 0.996f, "100" } };
    for (const auto& c : toText)
        EXPECT_EQ (amount.getText (range.convertTo0to1 (c.value), 2), c.text) << c.value;

    // Parsing is finer than display: "7.5" gives 0.075 although the display shows no decimals. A
    // trailing percent sign is accepted.
    const struct
    {
        const char* text;
        float value;
    } fromText[] = { { "100", 1.0f }, { "120", 1.2f }, { "50 %", 0.5f }, { "7.5", 0.075f }, { "0", 0.0f } };
    for (const auto& c : fromText)
        EXPECT_NEAR (range.convertFrom0to1 (amount.getValueForText (c.text)), c.value, 1e-6f) << c.text;
}

//==============================================================================
TEST (ProcessorState, DefaultBlobIsNineBytesAppended)
{
    FakeEngineFactory factory;
    QMAudioProcessor fullInstance (full, factory.get());

    juce::MemoryBlock block;
    fullInstance.getStateInformation (block);
    // Byte 0 is the bypass flag, bytes 1 to 4 are the amount as a little-endian float (0x3F800000
    // is 1.0), and bytes 5 to 8 are the model as a little-endian 32-bit integer, where 0 is Full.
    const std::array<std::uint8_t, 9> expected { 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00 };
    ASSERT_EQ (block.getSize(), 9u);
    EXPECT_EQ (std::memcmp (block.getData(), expected.data(), 9), 0);

    // Appends after what the block holds; a bypassed Lite instance at 1.2.
    QMAudioProcessor liteInstance (lite, factory.get());
    setBypassValue (liteInstance, 1.0f);
    setAmount (liteInstance, 1.2f);
    // The two bytes already present shift every field by 2: bypass is at 2, amount at 3 to 6 and
    // model at 7 to 10.
    juce::MemoryBlock appended ("ab", 2);
    liteInstance.getStateInformation (appended);
    ASSERT_EQ (appended.getSize(), 11u);
    const auto* bytes = static_cast<const std::uint8_t*> (appended.getData());
    EXPECT_EQ (bytes[0], 'a');
    EXPECT_EQ (bytes[2], 1);
    float amount;
    // Copied bytewise, because offset 3 is not a suitable alignment for reading a float directly.
    std::memcpy (&amount, bytes + 3, 4);
    EXPECT_FLOAT_EQ (amount, 1.2f);
    EXPECT_EQ (bytes[7], 1);
    // With the low byte 1 and the upper three bytes 0, the stored model is the integer 1, which
    // stands for Lite.
    EXPECT_EQ (bytes[8] | bytes[9] | bytes[10], 0);
}

TEST (ProcessorState, SetStateInformationByLength)
{
    // Length decides what is restored: under 5 bytes nothing, from 5 bytes bypass and amount, from
    // 9 bytes also the model. Any non-zero first byte means bypassed, as 0x05 shows. Finite
    // amounts are clamped, so 0x40A00000 (5.0) becomes 1.2 and 0xBF800000 (-1.0) becomes 0. A NaN
    // or infinite amount is dropped alone: the bypass flag and model beside it still apply. Model
    // 1 selects Lite; 0, 7 and -1 select Full.
    const struct
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        QMModelKind startModel;
        bool expectBypass;
        float expectAmount;
        QMModelKind expectModel;
    } cases[] = {
        { "4 bytes ignored", { 0x01, 0x00, 0x00, 0x00 }, full, false, 1.0f, full },
        { "5 bytes: bypass and amount", { 0x01, 0x00, 0x00, 0x00, 0x3F }, full, true, 0.5f, full },
        { "8 bytes keep the model", { 0x01, 0xCD, 0xCC, 0x4C, 0x3E, 0x01, 0x00, 0x00 }, full, true, 0.2f, full },
        { "9 bytes switch to Lite", { 0x00, 0x9A, 0x99, 0x99, 0x3F, 0x01, 0x00, 0x00, 0x00 }, full, false, 1.2f, lite },
        { "9 bytes, model 7 selects Full", { 0x00, 0x00, 0x00, 0x80, 0x3F, 0x07, 0x00, 0x00, 0x00 }, lite, false, 1.0f, full },
        { "9 bytes, model -1 selects Full", { 0x05, 0x00, 0x00, 0x80, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF }, lite, true, 1.0f, full },
        { "amount beyond range is snapped", { 0x00, 0x00, 0x00, 0xA0, 0x40 }, full, false, 1.2f, full },
        { "negative amount is snapped", { 0x00, 0x00, 0x00, 0x80, 0xBF }, full, false, 0.0f, full },
        { "NaN amount is ignored", { 0x01, 0x00, 0x00, 0xC0, 0x7F }, full, true, 1.0f, full },
        { "infinite amount is ignored", { 0x00, 0x00, 0x00, 0x80, 0xFF, 0x01, 0x00, 0x00, 0x00 }, full, false, 1.0f, lite },
    };

    for (const auto& c : cases)
    {
        // A fresh processor for each case starts at the default amount 1.0, which is what an
        // ignored amount must leave behind.
        FakeEngineFactory factory;
        QMAudioProcessor processor (c.startModel, factory.get());
        HostDisplayCounter host;
        processor.addListener (&host);

        processor.setStateInformation (c.bytes.data(), (int) c.bytes.size());

        EXPECT_EQ (processor.getBypassParam().get(), c.expectBypass) << c.name;
        EXPECT_NEAR (processor.getAmountParam().get(), c.expectAmount, 1e-6f) << c.name;
        EXPECT_EQ (processor.getCurrentModel(), c.expectModel) << c.name;
        EXPECT_EQ (host.nonParameterChanges, 0) << c.name << ": a restored model does not notify the host";
        // The listener is destroyed before the processor at the end of the scope, so it has to be
        // removed first.
        processor.removeListener (&host);
    }
}

TEST (ProcessorState, RoundTripAndBadInput)
{
    FakeEngineFactory factory;
    QMAudioProcessor source (lite, factory.get());
    setBypassValue (source, 1.0f);
    setAmount (source, 0.37f);
    juce::MemoryBlock block;
    source.getStateInformation (block);

    QMAudioProcessor restored (full, factory.get());
    // A null pointer with a plausible length and a valid pointer with length 0 must both leave the
    // state untouched. The block holds Lite and bypass on, so applying any of it would show in the
    // next two checks.
    restored.setStateInformation (nullptr, 9);
    restored.setStateInformation (block.getData(), 0);
    EXPECT_EQ (restored.getCurrentModel(), full);
    EXPECT_FALSE (restored.getBypassParam().get());

    restored.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_TRUE (restored.getBypassParam().get());
    EXPECT_FLOAT_EQ (restored.getAmountParam().get(), 0.37f);
    EXPECT_EQ (restored.getCurrentModel(), lite);

    // Saving again must give identical bytes, so the amount may not drift by even one bit on its
    // way through the normalised parameter value.
    juce::MemoryBlock again;
    restored.getStateInformation (again);
    EXPECT_EQ (again, block);
}

//==============================================================================
TEST (ProcessorBlock, BypassFromHalfUpPassesThrough)
{
    // The bypass parameter acts as a switch with its threshold at 0.5, and 0.5 itself counts as
    // bypassed.
    const struct
    {
        float bypassValue;
        bool bypassed;
    } cases[] = { { 0.0f, false }, { 0.49f, false }, { 0.5f, true }, { 1.0f, true } };

    for (const auto& c : cases)
    {
        FakeEngineFactory factory;
        QMAudioProcessor processor (full, factory.get());
        processor.prepareToPlay (48000.0, 64);
        setBypassValue (processor, c.bypassValue);

        // A negative signal shows that the peaks are absolute values: -0.8 must be reported as
        // 0.8, and as 0.4 after the engine's gain of 0.5.
        std::vector<float> block (64, -0.8f);
        processMono (processor, block.data(), (int) block.size());

        EXPECT_EQ (processor.isBypassed(), c.bypassed) << c.bypassValue;
        // While bypassed the engine is not called at all, rather than called and its output
        // discarded.
        EXPECT_EQ (factory.latest().processCalls.load(), c.bypassed ? 0 : 1) << c.bypassValue;
        EXPECT_EQ (block[10], c.bypassed ? -0.8f : -0.4f) << c.bypassValue;
        EXPECT_FLOAT_EQ (processor.inputPeak.load(), 0.8f);
        EXPECT_FLOAT_EQ (processor.outputPeak.load(), c.bypassed ? 0.8f : 0.4f) << c.bypassValue;
    }
}

TEST (ProcessorBlock, AmountReachesEngineEachBlock)
{
    FakeEngineFactory factory;
    QMAudioProcessor processor (full, factory.get());
    processor.prepareToPlay (48000.0, 16);
    std::vector<float> block (16, 0.1f);

    // The values go up and down and include both ends of the range, so an amount left over from
    // the previous block cannot match. The block is not refilled, since only the recorded amount
    // matters here.
    for (const float amount : { 1.2f, 0.0f, 0.75f })
    {
        setAmount (processor, amount);
        processMono (processor, block.data(), 16);
        EXPECT_FLOAT_EQ (factory.latest().lastAmount.load(), amount);
    }
}

TEST (ProcessorBlock, HistoryHoldsLastInputInTimeOrder)
{
    FakeEngineFactory factory;
    QMAudioProcessor processor (full, factory.get());
    processor.prepareToPlay (48000.0, 512);
    constexpr int size = QMAudioProcessor::inputHistorySize;

    // Input sample n has the value n + 1; the engine halves the block, the history keeps the input.
    int next = 0;
    // The counter carries on from call to call, so consecutive blocks form one unbroken ramp and a
    // lost, repeated or reordered sample shows up as a wrong value.
    const auto feed = [&] (int numSamples)
    {
        std::vector<float> block ((size_t) numSamples);
        for (auto& s : block)
            s = (float) ++next;
        processMono (processor, block.data(), numSamples);
    };

    // Before the first block the history is already readable and holds only zeros.
    EXPECT_EQ (history (processor), std::vector<float> (size, 0.0f));

    feed (300);
    feed (500);
    // After 800 samples the history is only partly filled: the newest sits at the end and zeros
    // remain in front. Index size - 800 holds 1 and index size - 1 holds 800.
    auto h = history (processor);
    for (int i = 0; i < size; ++i)
        ASSERT_EQ (h[(size_t) i], i < size - 800 ? 0.0f : (float) (i - (size - 800) + 1)) << i;

    // Seven more blocks bring the total to 800 + 2331 = 3131, enough to overwrite the zeros. The
    // uneven length 333 keeps block edges off round positions in the history. The last entry must
    // then be 3131 and the first 3131 - size + 1.
    for (int b = 0; b < 7; ++b)
        feed (333);
    ASSERT_EQ (next, 800 + 7 * 333);
    h = history (processor);
    for (int i = 0; i < size; ++i)
        ASSERT_EQ (h[(size_t) i], (float) (next - size + 1 + i)) << i;
}

TEST (ProcessorBlock, EmptyBlocks)
{
    FakeEngineFactory factory;
    QMAudioProcessor processor (full, factory.get());
    processor.prepareToPlay (48000.0, 64);

    std::vector<float> block (64, 0.5f);
    processMono (processor, block.data(), 64);
    // Holds one block of 0.5 at its end and serves as the base for the expected history further
    // down.
    const auto before = history (processor);
    std::vector<float> scratch (QMAudioProcessor::inputHistorySize);
    // The sequence number identifies the published history. It is taken here so that later reads
    // can tell whether anything was published in between.
    const auto sequence = processor.readInputHistory (scratch.data());
    ASSERT_EQ (factory.latest().processCalls.load(), 1);

    // No channels: peaks go to 0, nothing else happens.
    juce::AudioBuffer<float> noChannels (0, 64);
    juce::MidiBuffer midi;
    processor.processBlock (noChannels, midi);
    EXPECT_EQ (processor.inputPeak.load(), 0.0f);
    EXPECT_EQ (processor.outputPeak.load(), 0.0f);
    EXPECT_EQ (processor.readInputHistory (scratch.data()), sequence);
    EXPECT_EQ (factory.latest().processCalls.load(), 1);

    // One channel, no samples: the history is republished unchanged and the engine sees 0 samples.
    std::fill (block.begin(), block.end(), 0.5f);
    // This full block resets the peaks to 0.5, so that the zeros checked after the empty block
    // must come from the empty block itself.
    processMono (processor, block.data(), 64);
    processMono (processor, block.data(), 0);
    EXPECT_EQ (processor.inputPeak.load(), 0.0f);
    EXPECT_EQ (processor.outputPeak.load(), 0.0f);
    // Each publication raises the sequence by 2, so two blocks add 4, the empty one included.
    EXPECT_EQ (processor.readInputHistory (scratch.data()), sequence + 4);
    // Only the full block moves the history: its 64 oldest samples drop out and 64 new ones are
    // added at the end, while the empty block shifts nothing.
    std::vector<float> expected (before.begin() + 64, before.end());
    expected.insert (expected.end(), 64, 0.5f);
    EXPECT_EQ (scratch, expected);
    EXPECT_EQ (factory.latest().processCalls.load(), 3);
}

//==============================================================================
TEST (ProcessorModel, SwitchInstallsPreparedEngineAndAnnounces)
{
    FakeEngineFactory factory;
    QMAudioProcessor processor (full, factory.get());
    ChangeCounter changes;
    processor.addChangeListener (&changes);
    HostDisplayCounter host;
    processor.addListener (&host);
    // Set before any switch, so that the new engine can be seen to receive the current amount on
    // installation, without a block being processed.
    setAmount (processor, 0.6f);

    // Same model: nothing happens.
    EXPECT_TRUE (processor.setModel (full, true));
    // The one engine is that of the constructor; asking for the current model succeeds without
    // calling the factory again.
    EXPECT_EQ (factory.created.size(), 1u);

    // Never prepared: the new engine stays unprepared until prepareToPlay.
    EXPECT_TRUE (processor.setModel (lite, true));
    EXPECT_EQ (processor.getCurrentModel(), lite);
    EXPECT_EQ (processor.getNumMaskBands(), 24);
    EXPECT_FALSE (factory.latest().isPrepared());
    EXPECT_FLOAT_EQ (factory.latest().amount.load(), 0.6f);
    EXPECT_EQ (host.nonParameterChanges, 1);
    // Delivers the queued change message at once, instead of waiting for the message loop.
    processor.dispatchPendingMessages();
    EXPECT_EQ (changes.count, 1);

    // The fake accepts 44100 although its list names only 48000, because its prepare looks at
    // canPrepare alone.
    processor.prepareToPlay (44100.0, 128);
    EXPECT_TRUE (factory.latest().isPrepared());

    // Prepared: the next engine is prepared before it is installed; notifyHost false stays quiet.
    EXPECT_TRUE (processor.setModel (full, false));
    EXPECT_EQ (processor.getCurrentModel(), full);
    EXPECT_TRUE (factory.latest().isPrepared());
    // The host count stays at 1, while the change listeners below are still told: notifyHost
    // governs only the host.
    EXPECT_EQ (host.nonParameterChanges, 1);
    processor.dispatchPendingMessages();
    EXPECT_EQ (changes.count, 2);

    std::vector<float> block (32, 1.0f);
    processMono (processor, block.data(), 32);
    // Only latest() may be dereferenced here, because the earlier entries of created point to
    // engines the processor has already replaced.
    EXPECT_EQ (factory.latest().processCalls.load(), 1);
    EXPECT_EQ (factory.created.size(), 3u); // the two replaced engines are gone

    // Both listeners are destroyed before the processor, so they must be detached first.
    processor.removeListener (&host);
    processor.removeChangeListener (&changes);
}

TEST (ProcessorModel, FailedSwitchKeepsPreviousEngine)
{
    // Each pass fails exactly one stage: the first lets loading fail and preparing succeed, the
    // second the reverse.
    for (const bool loadFails : { true, false })
    {
        FakeEngineFactory factory;
        QMAudioProcessor processor (full, factory.get());
        processor.prepareToPlay (48000.0, 32);
        // Kept because the failed switch also adds its rejected engine to created, after which
        // latest() no longer means the engine in use.
        qmtest::FakeEngine* const original = factory.created[0];
        ChangeCounter changes;
        processor.addChangeListener (&changes);

        // Changed only now, after the constructor and prepareToPlay, so that the first engine
        // loads and prepares normally.
        factory.loadSucceeds = ! loadFails;
        factory.prepareSucceeds = loadFails;
        EXPECT_FALSE (processor.setModel (lite, true)) << loadFails;
        EXPECT_EQ (processor.getCurrentModel(), full);
        EXPECT_EQ (processor.getNumMaskBands(), 128);

        // Blocks still go through the previous engine, not through a leftover switch state.
        std::vector<float> block (32, 1.0f);
        processMono (processor, block.data(), 32);
        // The pointer is still valid only because the failed switch left the engine installed.
        EXPECT_EQ (original->processCalls.load(), 1);
        EXPECT_EQ (block[0], 0.5f);

        processor.dispatchPendingMessages();
        // A failed switch is silent: listeners hear nothing, as nothing they display has changed.
        EXPECT_EQ (changes.count, 0);
        processor.removeChangeListener (&changes);
    }
}

TEST (ProcessorModel, UnloadedEngineAtConstructionPassesThrough)
{
    // A real engine whose container was rejected: the processor exists and passes audio through.
    QMAudioProcessor processor (lite, [] (QMModelKind model)
                                { return pse::createEngine (model); });
    // The factory never calls loadModel, so the engine has no weights, yet the processor still
    // reports the model it was asked for.
    EXPECT_EQ (processor.getCurrentModel(), lite);
    processor.prepareToPlay (48000.0, 256);
    auto block = qmtest::noise (256, 0.5f, 3);
    const auto input = block;
    processMono (processor, block.data(), 256);
    // Compared exactly, since passing through must not alter a single sample.
    EXPECT_EQ (block, input);
    EXPECT_FLOAT_EQ (processor.outputPeak.load(), processor.inputPeak.load());
    EXPECT_EQ (processor.getLatencySamples(), 0);

    // Nor can it switch to a model that does not load.
    QMAudioProcessor::EngineFactory unloaded = [] (QMModelKind model)
    { return pse::createEngine (model); };
    QMAudioProcessor other (full, unloaded);
    // The constructor tolerates an unloaded engine but a switch does not, so the processor stays
    // on Full even though that engine is not loaded either.
    EXPECT_FALSE (other.setModel (lite, true));
    EXPECT_EQ (other.getCurrentModel(), full);
}

//==============================================================================
TEST (ProcessorChannels, NamesAndChangeMessages)
{
    FakeEngineFactory factory;
    QMAudioProcessor processor (full, factory.get());
    ChangeCounter changes;
    processor.addChangeListener (&changes);

    // Until names are assigned, the bus names are returned.
    EXPECT_EQ (processor.getChannelName (true), "Input");
    EXPECT_EQ (processor.getChannelName (false), "Output");

    processor.setChannelNames ("In 3", "Out 1");
    processor.dispatchPendingMessages();
    EXPECT_EQ (changes.count, 1);
    EXPECT_EQ (processor.getChannelName (true), "In 3");
    EXPECT_EQ (processor.getChannelName (false), "Out 1");

    // Assigning the same names again sends no message, so the count stays at 1.
    processor.setChannelNames ("In 3", "Out 1");
    processor.dispatchPendingMessages();
    EXPECT_EQ (changes.count, 1);

    processor.setChannelNames ("In 3", "Out 2");
    // Here the running message loop delivers the change by itself, which shows that listeners are
    // reached without an explicit dispatch.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (changes.count, 2);
    EXPECT_EQ (processor.getChannelName (false), "Out 2");

    // An empty assigned name falls back to the bus name.
    processor.setChannelNames ({}, "Out 2");
    processor.dispatchPendingMessages();
    EXPECT_EQ (changes.count, 3);
    EXPECT_EQ (processor.getChannelName (true), "Input");
    processor.removeChangeListener (&changes);
}

//==============================================================================
TEST (ProcessorRealEngine, ProcessesAndFreezesMaskWhileBypassed)
{
    QMAudioProcessor processor (lite, qmtest::goldenEngineFactory());
    processor.prepareToPlay (48000.0, 480);
    ASSERT_EQ (processor.getNumMaskBands(), 24);

    const auto input = qmtest::noise (48000, 0.3f, 7);
    auto output = input;
    // One second of noise in 100 blocks of 10 ms gives the worker enough input to produce masks.
    for (int pos = 0; pos < 48000; pos += 480)
        processMono (processor, output.data() + pos, 480);
    // Give the worker's last results time to land, then run one more block to take them over.
    juce::Thread::sleep (50);
    // The first 480 samples go through a second time. That does not disturb the test, which asks
    // only whether the output differs from the input.
    processMono (processor, output.data(), 480);
    EXPECT_NE (output, input);

    std::vector<float> before (24), after (24);
    const auto sequence = processor.readMaskSnapshot (before.data());
    // A number above 0 shows that a mask has been published, so the comparison after bypassing
    // does not rest on an empty snapshot.
    EXPECT_GT (sequence, 0u);

    setBypassValue (processor, 1.0f);
    auto more = qmtest::noise (4800, 0.3f, 8);
    const auto moreInput = more;
    for (int pos = 0; pos < 4800; pos += 480)
        processMono (processor, more.data() + pos, 480);
    // Leaves time for a late worker result to arrive, so that a mask still being updated under
    // bypass would be noticed.
    juce::Thread::sleep (20);
    EXPECT_EQ (more, moreInput);
    // Both the number and the contents must stand still: equal contents alone could also come from
    // a republished mask.
    EXPECT_EQ (processor.readMaskSnapshot (after.data()), sequence);
    EXPECT_EQ (after, before);

    // Switching to Full while prepared gives a prepared engine with its own bands.
    EXPECT_TRUE (processor.setModel (full, true));
    EXPECT_EQ (processor.getNumMaskBands(), 128);
    // Band 127 exists only with Full's 128 bands, so the frequencies must come from the new engine
    // and no longer from Lite with its 24.
    EXPECT_GT (processor.getMaskBandFrequency (127), processor.getMaskBandFrequency (0));
}
