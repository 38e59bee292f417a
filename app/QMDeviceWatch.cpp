/*
 * Runs a two-state machine on the message thread, fed by counters and flags that the device's
 * callbacks set. The callbacks pass each call on and leave a trace in blocks, starts,
 * stoppedByItself or errorReported; check takes these up at every timer tick and compares the
 * counts with those it saw last. lose enters the stopped state and records the set-up to restore,
 * after which check looks only for a new type, a playing device or the time of the next
 * attemptReopen. returned leaves that state and resets the baselines, so that old traces do not
 * count as a new loss.
 */
#include "QMDeviceWatch.h"

#include <algorithm>

QMDeviceWatch::QMDeviceWatch (juce::AudioDeviceManager& manager, juce::AudioIODeviceCallback& callbackToWrap, Timing t)
    : deviceManager (manager),
      target (callbackToWrap),
      timing (t)
{
    // The stall clock starts here; from 0, the first look at a silent device could take the
    // counter's whole value for a stall.
    lastProgressMs = juce::Time::getMillisecondCounterHiRes();
    startTimer (std::max (timing.checkIntervalMs, 1));
}

QMDeviceWatch::~QMDeviceWatch()
{
    stopTimer();
}

//==============================================================================
void QMDeviceWatch::audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                                      int numInputChannels,
                                                      float* const* outputChannelData,
                                                      int numOutputChannels,
                                                      int numSamples,
                                                      const juce::AudioIODeviceCallbackContext& context)
{
    target.audioDeviceIOCallbackWithContext (inputChannelData, numInputChannels, outputChannelData, numOutputChannels, numSamples, context);
    // Counted after the target has returned, so a block counts once it is finished. Relaxed order
    // is enough because the count guards no other data; check only asks whether it changed.
    blocks.fetch_add (1, std::memory_order_relaxed);
}

void QMDeviceWatch::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // A restart counts as progress too, which gives a device the full stall limit to deliver its
    // first block.
    starts.fetch_add (1, std::memory_order_relaxed);
    target.audioDeviceAboutToStart (device);
}

void QMDeviceWatch::audioDeviceStopped()
{
    // The device manager stops devices on the message thread (a new set-up, closing, removing the
    // callback); a stop from any other thread is the device's own (JACK's shutdown notification).
    if (! juce::MessageManager::existsAndIsCurrentThread())
        stoppedByItself.store (true, std::memory_order_release);

    target.audioDeviceStopped();
}

void QMDeviceWatch::audioDeviceError (const juce::String& errorMessage)
{
    {
        // The text is stored before the flag is raised with release order, so a check that sees
        // the flag finds the text in place. The lock is for a further error arriving while check
        // copies the string. Of several errors between two ticks, the last text is kept.
        const juce::SpinLock::ScopedLockType lock (errorLock);
        errorText = errorMessage;
    }
    errorReported.store (true, std::memory_order_release);
    target.audioDeviceError (errorMessage);
}

//==============================================================================
juce::String QMDeviceWatch::describeDevice (juce::AudioIODevice& device)
{
    return device.getTypeName() + " \"" + device.getName() + "\"";
}

// The placeholders are filled in after translating, so a translation may put them in another
// order. stopDetail holds the error text for failed and the seconds for stalled.
juce::String QMDeviceWatch::describeStop() const
{
    if (! stopped)
        return {};

    switch (stopKind)
    {
        case StopKind::failed:
            return juce::translate ("Audio stopped: {device} failed: {error}").replace ("{device}", stoppedDevice).replace ("{error}", stopDetail);
        case StopKind::stalled:
            return juce::translate ("Audio stopped: no audio from {device} for {seconds} s").replace ("{device}", stoppedDevice).replace ("{seconds}", stopDetail);
        case StopKind::wentAway:
            break;
    }

    return juce::translate ("Audio stopped: {device} went away").replace ("{device}", stoppedDevice);
}

void QMDeviceWatch::check()
{
    const auto now = juce::Time::getMillisecondCounterHiRes();

    // While stopped, flags and counts are left alone; returned clears them. The type is compared
    // first, so a newly chosen type ends the retries even if no device of it is open.
    if (stopped)
    {
        if (deviceManager.getCurrentAudioDeviceType() != lostType)
        {
            juce::Logger::writeToLog ("[Quillmar] Audio device type changed to " + deviceManager.getCurrentAudioDeviceType()
                                      + " in the settings: " + stoppedDevice + " is no longer reopened");
            // Here returned only ends the stopped state; it logs a return only if the manager has
            // a device.
            returned();
        }
        else if (auto* device = deviceManager.getCurrentAudioDevice(); device != nullptr && device->isPlaying())
        {
            returned(); // the user chose a device that opened
        }
        else if (now >= nextAttemptMs)
        {
            attemptReopen();
        }
        return;
    }

    // exchange reads and clears in one step, so a report is acted on once. This comes before the
    // test for a missing device, so reports left by one that is gone are dropped.
    const auto byItself = stoppedByItself.exchange (false, std::memory_order_acquire);
    const auto hasError = errorReported.exchange (false, std::memory_order_acquire);
    juce::String error;
    if (hasError)
    {
        const juce::SpinLock::ScopedLockType lock (errorLock);
        error = errorText;
    }

    auto* device = deviceManager.getCurrentAudioDevice();
    const auto currentBlocks = blocks.load (std::memory_order_relaxed);
    const auto currentStarts = starts.load (std::memory_order_relaxed);

    if (device == nullptr)
    {
        // Nothing to watch: none chosen yet, or none that opened.
        lastProgressMs = now;
        return;
    }

    const auto playing = device->isPlaying();

    if (hasError)
    {
        lose (StopKind::failed, error);
        return;
    }

    // A device that closed on its own thread, or that is open but stopped playing (its transfers failed).
    if (! playing && (byItself || device->isOpen()))
    {
        // An error text from the device makes this a failure; without one it counts as having gone
        // away, with an empty detail.
        const auto deviceError = device->getLastError();
        lose (deviceError.isNotEmpty() ? StopKind::failed : StopKind::wentAway, deviceError);
        return;
    }

    // Any difference counts as progress. A device that is not playing at this point was closed
    // without a stop of its own, which is no loss either.
    if (currentBlocks != lastBlocks || currentStarts != lastStarts || ! playing)
    {
        lastBlocks = currentBlocks;
        lastStarts = currentStarts;
        lastProgressMs = now;
        return;
    }

    // A JACK client without connected ports gets no blocks at all: only a device with active channels stalls.
    if (timing.stallMs <= 0 || (device->getActiveInputChannels().isZero() && device->getActiveOutputChannels().isZero()))
    {
        lastProgressMs = now;
        return;
    }

    const auto rate = device->getCurrentSampleRate();
    // Large buffers need more patience than stallMs: 16384 samples at 48000 Hz last 341 ms, so 8
    // periods raise a limit of 2000 ms to about 2731 ms. With 64 samples the 2000 ms stand. A rate
    // of 0 gives a period of 0 and leaves stallMs in charge.
    const auto periodMs = rate > 0.0 ? 1000.0 * device->getCurrentBufferSizeSamples() / rate : 0.0;
    const auto limitMs = std::max ((double) timing.stallMs, 8.0 * periodMs);

    if (now - lastProgressMs > limitMs)
        lose (StopKind::stalled, juce::String ((now - lastProgressMs) / 1000.0, 1));
}

// Everything wanted from the device and the manager is read before closeAudioDevice, after which
// the device pointer is no longer valid.
void QMDeviceWatch::lose (StopKind kind, const juce::String& detail)
{
    auto* device = deviceManager.getCurrentAudioDevice();
    stopped = true;
    stopKind = kind;
    stopDetail = detail;
    stoppedDevice = device != nullptr ? describeDevice (*device) : juce::String ("the audio device");
    lostSetup = deviceManager.getAudioDeviceSetup();
    lostType = deviceManager.getCurrentAudioDeviceType();
    lastAttemptError.clear();
    attempts = 0;
    stoppedAtMs = juce::Time::getMillisecondCounterHiRes();
    nextAttemptMs = stoppedAtMs + timing.fastRetryMs;

    // The log text is built in plain English, apart from describeStop, which translates for the
    // user.
    juce::String reason;
    switch (kind)
    {
        case StopKind::wentAway:
            reason = stoppedDevice + " went away";
            break;
        case StopKind::failed:
            reason = stoppedDevice + " failed: " + detail;
            break;
        case StopKind::stalled:
            reason = "no audio from " + stoppedDevice + " for " + detail + " s";
            break;
    }

    juce::Logger::writeToLog ("[Quillmar] Audio stopped: " + reason + "; opening it again every "
                              + juce::String (timing.fastRetryMs / 1000.0, 1) + " s, later every "
                              + juce::String (timing.slowRetryMs / 1000.0, 1) + " s");

    // The dead device goes; the set-up stays, so that the settings file keeps naming it.
    deviceManager.closeAudioDevice();
    // Lets the manager's listeners, such as an open settings panel, show that the device is gone.
    deviceManager.sendChangeMessage();

    // Comes last, so a callback that asks for describeStop finds the state complete.
    if (onStopped)
        onStopped();
}

void QMDeviceWatch::attemptReopen()
{
    ++attempts;

    // The device type lists its devices once; one that is back (a restarted server, a replugged
    // interface) is only found by a new scan.
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        if (type->getTypeName() == lostType)
            type->scanForDevices();

    // lostSetup itself is never changed by an attempt, so every try asks for the same set-up.
    lastAttemptError = deviceManager.setAudioDeviceSetup (lostSetup, true);

    // An empty error alone does not prove that a device is open, so both are checked.
    if (lastAttemptError.isEmpty() && deviceManager.getCurrentAudioDevice() != nullptr)
    {
        returned();
        return;
    }

    if (lastAttemptError.isEmpty())
        lastAttemptError = "the device did not open";

    // Read anew because scanning and opening take time; the wait runs from the end of the attempt.
    // With fastRetries at 15, attempts 1 to 14 plan a fast wait and the 15th the first slow one;
    // the wait before attempt 1 was set by lose.
    const auto now = juce::Time::getMillisecondCounterHiRes();
    nextAttemptMs = now + (attempts < timing.fastRetries ? timing.fastRetryMs : timing.slowRetryMs);
}

void QMDeviceWatch::returned()
{
    const auto now = juce::Time::getMillisecondCounterHiRes();

    if (auto* device = deviceManager.getCurrentAudioDevice())
        juce::Logger::writeToLog ("[Quillmar] Audio is back: " + describeDevice (*device) + " runs again after "
                                  + juce::String ((now - stoppedAtMs) / 1000.0, 1) + " s");

    // Traces left while the audio was lost, or by the reopening itself, are wiped before the next
    // check, and the stall clock starts again from now.
    stopped = false;
    stoppedByItself.store (false, std::memory_order_relaxed);
    errorReported.store (false, std::memory_order_relaxed);
    lastBlocks = blocks.load (std::memory_order_relaxed);
    lastStarts = starts.load (std::memory_order_relaxed);
    lastProgressMs = now;

    if (onReturned)
        onReturned();
}
