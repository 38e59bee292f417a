#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <vector>

namespace qmtest
{
/** One device the test device type offers: a name and its channel names. */
struct TestDeviceSpec
{
    juce::String name;
    juce::StringArray inputNames, outputNames;
    /** open() fails when asked for an input channel at or above this index. */
    int openableInputs = 1 << 20;
    juce::Array<double> sampleRates { 48000.0 };
    juce::Array<int> bufferSizes { 64, 256 };
};

/** A device that records what it was opened with and that a test drives by hand. */
class TestAudioDevice : public juce::AudioIODevice
{
public:
    explicit TestAudioDevice (const TestDeviceSpec& config, const juce::String& typeName = "Test");
    ~TestAudioDevice() override;

    juce::StringArray getOutputChannelNames() override { return config.outputNames; }
    juce::StringArray getInputChannelNames() override { return config.inputNames; }
    juce::Array<double> getAvailableSampleRates() override { return config.sampleRates; }
    juce::Array<int> getAvailableBufferSizes() override { return config.bufferSizes; }
    int getDefaultBufferSize() override { return 64; }

    juce::String open (const juce::BigInteger& inputChannels,
                       const juce::BigInteger& outputChannels,
                       double sampleRate,
                       int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return opened; }
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override { return callback != nullptr && transferError.isEmpty(); }
    juce::String getLastError() override { return transferError; }
    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    /** Runs one block through the device callback as a driver would: the active input channels packed
        in ascending order in, the active output channels out. deviceInputs holds one vector per device
        input channel (missing ones read as silence); the result holds one per device output channel. */
    std::vector<std::vector<float>> process (const std::vector<std::vector<float>>& deviceInputs);

    /** What a driver does when its device goes away, on a thread of the driver's own (as JACK's
        shutdown notification does): closes the device and stops the callback. Returns once done. */
    void closeFromDriverThread();

    /** A driver reporting an error on its own thread; the device stays open. Returns once done. */
    void reportErrorFromDriverThread (const juce::String& message);

    /** A driver whose transfers failed: the device stays open but no longer plays. */
    void failTransfers (const juce::String& message);

private:
    TestDeviceSpec config;
    bool opened = false;
    int bufferSize = 64;
    double sampleRate = 48000.0;
    juce::BigInteger activeInputs, activeOutputs;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::String transferError;
};

/** A device type named "Test" (or as given) offering the given devices. */
class TestAudioDeviceType : public juce::AudioIODeviceType
{
public:
    /** Which devices are plugged in: a device that is not can neither be listed (after the next scan)
        nor created, as with an interface that was unplugged or a server that is not running. */
    void setPresent (const juce::String& deviceName, bool present);

    explicit TestAudioDeviceType (std::vector<TestDeviceSpec> devices,
                                  const juce::String& typeName = "Test",
                                  bool separateInputsAndOutputs = false);

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return separate; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

private:
    std::vector<TestDeviceSpec> devices;
    juce::StringArray absent, listed;
    bool separate = false;
};

/** Channel names "<prefix> 1" ... "<prefix> n". */
juce::StringArray channelNames (const juce::String& prefix, int count);
} // namespace qmtest
