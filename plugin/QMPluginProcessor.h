#pragma once

#include "QMAudioProcessor.h"
#include "QMMessageThreadCall.h"
#include "QMOfflineDetector.h"

/** The processor as the LV2 and VST3 plugins show it to a host: the application's processor with the
    model as a third, automatable parameter, mono or stereo buses (one engine per channel) and a state
    that is either a valid blob or the defaults. In real time a block longer than a hop is analysed on the
    audio thread (QMBlockAnalysis::inlineWhenLong), so every result reaches the filters at its own hop
    boundary; offline the engines wait for their worker, as quillmar-render --timing worker does.

    Threads: hosts may set parameters from the audio thread; a model change then reaches setModel on the
    message thread, through an asynchronous update. Everything else as in QMAudioProcessor.

    Teardown: a host may free the instance from any thread at any moment, also while a model change is
    waiting for the message thread or being made there; the destructor cancels the first and waits for the
    second. */
class QMPluginProcessor : public QMAudioProcessor,
                          private juce::AudioProcessorParameter::Listener
{
public:
    /** Full, amount 1.0, not bypassed. */
    QMPluginProcessor();

    /** As above, with engines made by the given factory (tests). */
    explicit QMPluginProcessor (EngineFactory engineFactory);

    ~QMPluginProcessor() override;

    /** Mono in and out, or stereo in and out. */
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** As the processor; a rate the model does not support is logged, and audio then passes through. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;

    /** The one program: "Default" (hosts' and validators' program lists show it by that name). */
    const juce::String getProgramName (int index) override;

    /** Audio thread: notes how fast the host hands audio (see isRunningOffline), then processes. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using QMAudioProcessor::processBlock;

    /** Any thread: offline, so the engines analyse in step: the host said so (freeWheeling, non-realtime)
        or it hands audio faster than real time (QMOfflineDetector), as file renderers do. */
    bool isRunningOffline() const noexcept;

    /** A monotonic clock in seconds, read once per block on the audio thread (real-time safe). */
    using PaceClock = double (*)() noexcept;

    /** The clock the host's pace is measured against; JUCE's high-resolution counter unless a test paces
        its blocks with its own. Before processing starts. */
    void setPaceClock (PaceClock clock) noexcept { paceClock = clock; }

    /** The log lines written when a host starts or stops handing audio faster than real time. */
    static constexpr const char* fasterThanRealtimeMessage =
        "[Quillmar] The host runs faster than real time: analysing in step with the audio, as offline";
    static constexpr const char* realtimeAgainMessage =
        "[Quillmar] The host runs in real time again: analysing on the worker's time";

    /** The bypass parameter, so that a host's own bypass switch is this one. */
    juce::AudioProcessorParameter* getBypassParameter() const override;

    /** The processor's 9-byte blob. A model change the host asked for that has not finished yet is
        finished first (or made, if it has not reached the message thread yet), so that a project saved
        right after it keeps it. Host's thread. */
    void getStateInformation (juce::MemoryBlock& destData) override;

    /** Message thread: restores a valid 9-byte blob (bypass 0 or 1, a finite amount within range, model
        0 or 1); anything else, empty or truncated included, gives the defaults. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** The model parameter: choice 0 "Full", 1 "Lite". */
    juce::AudioParameterChoice& getModelParam() const noexcept { return *modelParameter; }

    /** Any thread: true once the model parameter's last change has been made (or refused, which puts the
        parameter back) on the message thread, so that audio from now on goes through the model it names. */
    bool isModelParameterSettled() const noexcept;

    /** The log line written when a rate (Hz) cannot be processed. */
    static juce::String describeUnsupportedRate (double sampleRate, const std::vector<int>& supported);

private:
    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int, bool) override {}

    /** After every switch (modelSwitchLock held): the parameter follows on the message thread. */
    void modelSwitched() override;

    /** Message thread: the parameter follows a switch made elsewhere (editor, state), unless the host's
        own change is still waiting to be made. */
    void followModelSwitch();

    /** Message thread: switches to the model the parameter names; a switch that fails puts the
        parameter back. */
    void applyModelParameter();

    /** Message thread: the parameter follows a model switched elsewhere (editor, state). */
    void syncModelParameter();

    void restoreDefaults();

    bool isProcessingOffline() const noexcept override { return isRunningOffline(); }

    // Audio thread: how fast the host hands audio; the decision, read by any thread; its changes, logged.
    QMOfflineDetector offlineDetector;
    PaceClock paceClock = [] () noexcept { return juce::Time::getMillisecondCounterHiRes() * 0.001; };
    std::atomic<bool> fasterThanRealtime { false };
    QMMessageThreadCall offlineLog { [this] { logOfflineChange(); } };
    bool loggedFasterThanRealtime = false; // message thread
    void logOfflineChange();

    juce::AudioParameterChoice* modelParameter = nullptr;

    // A model change the host made off the message thread, made there; and the parameter following a
    // switch made elsewhere.
    QMMessageThreadCall modelUpdate { [this] { applyModelParameter(); } };
    QMMessageThreadCall parameterUpdate { [this] { followModelSwitch(); } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMPluginProcessor)
};
