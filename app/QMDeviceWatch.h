#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>

/** Keeps the audio running through a device that goes away and comes back: an audio server that stops
    or crashes and is started again, an interface that is unplugged and plugged in again.

    It stands between the device manager and the real callback (the host's player), passes every call on,
    and notes for the message thread whether blocks keep coming and whether the device stopped or failed
    by itself. A timer on the message thread then decides:

    - the device reported an error, stopped on a thread of its own (a JACK server that shut down), is
      open but no longer playing (an ALSA device whose transfers failed), or delivered no block for
      longer than the stall limit while it has active channels: the audio is lost. One line goes to the
      log, the dead device is closed, and onStopped is called;
    - while lost, the set-up that was running is opened again, every fastRetryMs for the first
      fastRetries attempts and every slowRetryMs after that, each attempt a rescan of the device type
      and one open; once it opens (or the user opened any device meanwhile), one line goes to the log
      and onReturned is called;
    - the user choosing another device type while the audio is lost ends the retries: the choice is
      theirs.

    Threads: the AudioIODeviceCallback members run where the device calls them (its audio thread, or
    the message thread); everything else on the message thread. */
class QMDeviceWatch : public juce::AudioIODeviceCallback,
                      private juce::Timer
{
public:
    /** How the watch looks and retries, in milliseconds. A stall limit of 0 turns the block count check
        off (for devices that a test drives by hand). */
    struct Timing
    {
        int checkIntervalMs = 100;
        int stallMs = 2000; // at least; never less than 8 device periods
        int fastRetryMs = 1000;
        int fastRetries = 15;
        int slowRetryMs = 3000;
    };

    /** Why the audio stopped. */
    enum class StopKind
    {
        wentAway, // the device or its server closed
        failed, // the device reported an error
        stalled // no block for longer than the stall limit
    };

    QMDeviceWatch (juce::AudioDeviceManager& deviceManager, juce::AudioIODeviceCallback& target, Timing timing);
    ~QMDeviceWatch() override;

    /** Called on the message thread after the loss was logged and the dead device closed. */
    std::function<void()> onStopped;

    /** Called on the message thread after a device opened again (the lost one, or one the user chose). */
    std::function<void()> onReturned;

    bool isStopped() const noexcept { return stopped; }
    StopKind getStopKind() const noexcept { return stopKind; }

    /** The lost device as "<type> "<name>"" and, for StopKind::failed, its error text. */
    const juce::String& getStoppedDevice() const noexcept { return stoppedDevice; }
    const juce::String& getStopDetail() const noexcept { return stopDetail; }

    /** The error of the last attempt to reopen the device; empty before the first. */
    const juce::String& getLastAttemptError() const noexcept { return lastAttemptError; }

    /** "Audio stopped: ..." in the user's language; empty while the audio is not lost. */
    juce::String describeStop() const;

    /** One look at the device, as the timer takes it every checkIntervalMs. Message thread. */
    void check();

    /** Blocks delivered so far. Any thread. */
    std::uint64_t getBlockCount() const noexcept { return blocks.load (std::memory_order_relaxed); }

    //==============================================================================
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                           int numInputChannels,
                                           float* const* outputChannelData,
                                           int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String& errorMessage) override;

private:
    void timerCallback() override { check(); }
    void lose (StopKind kind, const juce::String& detail);
    void attemptReopen();
    void returned();
    static juce::String describeDevice (juce::AudioIODevice& device);

    juce::AudioDeviceManager& deviceManager;
    juce::AudioIODeviceCallback& target;
    const Timing timing;

    // Written by the device's threads, read on the message thread.
    std::atomic<std::uint64_t> blocks { 0 };
    std::atomic<std::uint32_t> starts { 0 };
    std::atomic<bool> stoppedByItself { false };
    std::atomic<bool> errorReported { false };
    juce::SpinLock errorLock;
    juce::String errorText; // under errorLock

    // Message thread.
    std::uint64_t lastBlocks = 0;
    std::uint32_t lastStarts = 0;
    double lastProgressMs = 0.0;
    bool stopped = false;
    StopKind stopKind = StopKind::wentAway;
    juce::String stoppedDevice, stopDetail, lastAttemptError;
    juce::AudioDeviceManager::AudioDeviceSetup lostSetup;
    juce::String lostType;
    double stoppedAtMs = 0.0, nextAttemptMs = 0.0;
    int attempts = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMDeviceWatch)
};
