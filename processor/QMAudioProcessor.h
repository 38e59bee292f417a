#pragma once

#include "QMDereverbEngine.h"
#include "QMSeqlock.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

/** One voice-isolation instance: a plug-in style processor around one dereverberation engine per channel.

    The processor itself accepts only mono buses, as the standalone host uses it; a subclass that accepts
    wider layouts (the plugins' stereo) gets one engine per channel, made when prepareToPlay sees the layout.
    Channel 0 is the one whose peaks, history and mask the user interface shows.

    Threads: the audio device thread calls processBlock (and the host's device start calls
    prepareToPlay); everything else, including setModel and the state functions, runs on the message
    thread. The model choice is saved state but not a parameter. Lock order: modelSwitchLock before
    engineLock, never the reverse.

    Offline (setNonRealtime (true), which hosts may call on the audio thread at any time): the engines wait
    for their worker at each hop boundary, so the output does not depend on the worker's scheduling; this
    comes before setBlockAnalysis. */
class QMAudioProcessor : public juce::AudioProcessor,
                         public juce::ChangeBroadcaster
{
public:
    /** Number of input samples kept for readInputHistory. */
    static constexpr int inputHistorySize = 2048;

    /** The most channels a layout may have: one engine each. */
    static constexpr int maxChannels = 2;

    /** Creates the engine of a model kind with useWorkerThread set and its model loaded if possible; the
        engine's isModelLoaded tells whether loading succeeded.
        The default constructs the engine kind and opens the container built into the application. */
    using EngineFactory = std::function<std::unique_ptr<pse::QMDereverbEngine> (pse::QMModelKind model)>;

    /** The default engine factory. */
    static std::unique_ptr<pse::QMDereverbEngine> createLoadedEngine (pse::QMModelKind model);

    /** Makes the editor that createEditor returns; the user interface installs it, so that the
        processor itself knows no editor class. */
    using EditorFactory = std::function<juce::AudioProcessorEditor* (QMAudioProcessor&)>;

    /** Message thread: sets the editor factory of every processor. Without one (or with an empty one)
        createEditor returns JUCE's generic parameter editor. */
    static void setEditorFactory (EditorFactory factory);

    /** Builds the engine of the given kind; its model is loaded at once. */
    explicit QMAudioProcessor (pse::QMModelKind model);

    /** As above, with engines made by the given factory, here and on every setModel (tools and tests). */
    QMAudioProcessor (pse::QMModelKind model, EngineFactory engineFactory);

    ~QMAudioProcessor() override;

    //==============================================================================
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Device start: makes one engine per channel of the current layout, prepares them for the rate (Hz)
        and reports their latency (samples). */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;

    /** Audio thread: records peaks and input history of channel 0, then runs each channel's engine unless
        bypassed or switching. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    //==============================================================================
    /** Message thread: a new editor from the installed factory. */
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    const juce::String getName() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    bool supportsMPE() const override;
    double getTailLengthSeconds() const override;
    bool supportsDoublePrecisionProcessing() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    //==============================================================================
    /** Message thread: appends the 9-byte state (bypass, amount, model: 1 Lite, 0 Full) to the block. */
    void getStateInformation (juce::MemoryBlock& destData) override;

    /** Message thread: restores a state blob; 4 bytes or fewer are ignored, 5 to 8 keep the model, and a
        stored model other than 1 is Full. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==============================================================================
    /** Message thread: switches to the given model. False if the new model could not be loaded or
        prepared; the previous engine then stays in use. */
    bool setModel (pse::QMModelKind model, bool notifyHost);

    /** The model in use. Any thread. */
    pse::QMModelKind getCurrentModel() const noexcept { return currentModel.load (std::memory_order_acquire); }

    /** True while setModel builds and swaps engines (audio passes through meanwhile). Any thread. */
    bool isSwitchingModel() const noexcept { return switchingModel.load (std::memory_order_acquire); }

    /** Any thread: where the engines analyse the frames of a block in real time from the next block on
        (the application keeps the worker; the plugins analyse blocks longer than a hop inline). Offline
        the engines always use the worker. */
    void setBlockAnalysis (pse::QMBlockAnalysis analysis) noexcept { blockAnalysis.store (analysis, std::memory_order_relaxed); }
    pse::QMBlockAnalysis getBlockAnalysis() const noexcept { return blockAnalysis.load (std::memory_order_relaxed); }

    /** The host-visible parameters; owned by the processor. */
    juce::AudioParameterBool& getBypassParam() const noexcept { return *bypassParameter; }
    juce::AudioParameterFloat& getAmountParam() const noexcept { return *amountParameter; }

    /** True when the bypass parameter's value is at least 0.5. */
    bool isBypassed() const noexcept;

    //==============================================================================
    /** Any thread: copies the last 2048 input samples of channel 0, oldest first, into destination;
        returns the sequence number of the copy. Never blocks the audio thread. */
    std::uint32_t readInputHistory (float* destination) const noexcept;

    /** Message thread, each under engineLock: forwarded to the engine. */
    int getNumMaskBands() const;
    float getMaskBandFrequency (int band) const;
    std::uint32_t readMaskSnapshot (void* destination) const;
    std::uint64_t getDroppedFrameCount() const;
    bool isEngineBehind() const;

    /** Message thread, under engineLock: false while the engine cannot process (model not loaded, rate
        not supported, never prepared); audio then passes through unchanged. */
    bool isEnginePrepared() const;
    /** Message thread, under engineLock: the rates (Hz) the current model supports. */
    std::vector<int> getSupportedRates() const;
    /** Message thread, under engineLock: engines in use, one per channel of the prepared layout. */
    int getNumEngines() const;

    //==============================================================================
    /** Message thread: stores the device channel names the host assigned; sends a change message
        if either differs from what was stored. */
    void setChannelNames (const juce::String& inputName, const juce::String& outputName);

    /** The assigned device channel name, else the first bus name ("Input"/"Output"), else empty. */
    juce::String getChannelName (bool isInput) const;

    //==============================================================================
    /** Linear peak magnitude of channel 0 in the last block, before and after processing.
        Written by the audio thread once per block, read by the user interface without a lock. */
    std::atomic<float> inputPeak { 0.0f };
    std::atomic<float> outputPeak { 0.0f };

protected:
    /** Called by setModel after a switch it made, on setModel's thread with modelSwitchLock held (so that
        the destructor waits for it); the change message has been sent. It must take no lock and set no
        parameter (JUCE calls a parameter's listeners under that parameter's lock, and a listener may call
        setModel): it may only hand work on, to the message thread for instance. Does nothing here. */
    virtual void modelSwitched() {}

    /** Audio thread, once per processed block: whether the engines analyse in step with the audio
        (awaitResults) rather than on their worker's time. Here: when the host set non-realtime. */
    virtual bool isProcessingOffline() const noexcept { return isNonRealtime(); }

    /** Any thread, at the start of a subclass's destructor: a switch still running tells the host nothing
        more (the host may be freeing this instance and hold what its notification would wait for). */
    void beginTeardown() noexcept { tearingDown.store (true, std::memory_order_release); }

private:
    static BusesProperties makeBuses();
    float clampedAmount() const noexcept;

    EngineFactory engineFactory;

    juce::AudioParameterBool* bypassParameter = nullptr;
    juce::AudioParameterFloat* amountParameter = nullptr;

    std::atomic<pse::QMBlockAnalysis> blockAnalysis { pse::QMBlockAnalysis::worker };
    std::atomic<pse::QMModelKind> currentModel { pse::QMModelKind::full };
    juce::CriticalSection modelSwitchLock;
    std::atomic<bool> switchingModel { false };
    std::atomic<bool> tearingDown { false };
    juce::CriticalSection engineLock;

    using Engines = std::array<std::unique_ptr<pse::QMDereverbEngine>, maxChannels>;
    // engines[0] is always there; the others only for the channels of a wider layout. Both the array and
    // numEngines change under modelSwitchLock and engineLock together.
    Engines engines;
    int numEngines = 1;

    /** Makes engines for channels up to the given count and drops those beyond (modelSwitchLock held). */
    void resizeEngines (int count, Engines& removed);

    // Last arguments of prepareToPlay (Hz, samples); read by setModel on the message thread.
    std::atomic<double> preparedSampleRate { 0.0 };
    std::atomic<int> preparedBlockSize { 0 };

    juce::String inputChannelName, outputChannelName;

    // Audio thread only.
    float inputRing[inputHistorySize] {};
    int inputRingIndex = 0;

    // Ring in time order, published after every block.
    pse::QMSeqlock<inputHistorySize> inputHistory;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMAudioProcessor)
};
