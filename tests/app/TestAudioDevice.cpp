/*
 * Stands in for audio hardware in the tests: no clock runs, and a block is processed when a test
 * calls process(), on the thread that calls it. A device is opened, then started with a callback;
 * process() hands that callback the active channels packed together and returns full vectors for
 * the device's outputs. Closing stops the callback first. The two functions that imitate a
 * driver's notifications run on a short-lived thread and join it before they return. The device
 * type creates devices from its specs and leaves out those marked absent.
 */
#include "TestAudioDevice.h"

#include <thread>

namespace qmtest
{
TestAudioDevice::TestAudioDevice (const TestDeviceSpec& s, const juce::String& typeName)
    : juce::AudioIODevice (s.name, typeName), config (s)
{
}

TestAudioDevice::~TestAudioDevice()
{
    // A callback that is still attached hears audioDeviceStopped here, while the members it may
    // ask about still exist.
    close();
}

juce::String TestAudioDevice::open (const juce::BigInteger& inputChannels,
                                    const juce::BigInteger& outputChannels,
                                    double requestedRate,
                                    int bufferSizeSamples)
{
    // An earlier session ends first, so an open that is refused below leaves the device closed.
    close();
    transferError.clear();
    // The highest bit of an empty set is -1, so with openableInputs at 0 a request without inputs
    // passes while channel 0 is refused. The message counts channels from 1.
    if (inputChannels.getHighestBit() >= config.openableInputs)
        return "Input channel " + juce::String (inputChannels.getHighestBit() + 1) + " cannot be opened";

    activeInputs = inputChannels;
    // Drops channels the device does not have: with 8 names and bits 0 to 9 requested, bits 8 and
    // 9 are cleared.
    activeInputs.setRange (config.inputNames.size(), juce::jmax (0, activeInputs.getHighestBit() + 1), false);
    activeOutputs = outputChannels;
    // process() uses these bits as indices into a vector with one entry per output name, so none
    // may lie beyond the last name.
    activeOutputs.setRange (config.outputNames.size(), juce::jmax (0, activeOutputs.getHighestBit() + 1), false);
    bufferSize = bufferSizeSamples > 0 ? bufferSizeSamples : 64;
    // A listed rate is taken as asked, and so is any rate if the device lists none. Otherwise the
    // first listed rate is used: 44100 asked of a device with 48000 alone opens at 48000.
    sampleRate = config.sampleRates.contains (requestedRate) || config.sampleRates.isEmpty() ? requestedRate : config.sampleRates.getFirst();
    opened = true;
    return {};
}

void TestAudioDevice::close()
{
    stop();
    opened = false;
}

void TestAudioDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (newCallback == nullptr || ! opened)
        return;

    // The callback prepares itself before it is stored, so process() cannot reach it unprepared.
    newCallback->audioDeviceAboutToStart (this);
    callback = newCallback;
}

void TestAudioDevice::stop()
{
    // The pointer is cleared before the call, so the callback already finds isPlaying() false, and
    // a later stop(), such as the one in close(), does not notify it again.
    if (auto* old = std::exchange (callback, nullptr))
        old->audioDeviceStopped();
}

std::vector<std::vector<float>> TestAudioDevice::process (const std::vector<std::vector<float>>& deviceInputs)
{
    const auto numSamples = bufferSize;
    const std::vector<float> silence ((size_t) numSamples, 0.0f);

    std::vector<const float*> inputs;
    // With inputs 1 and 3 active, the callback gets them at positions 0 and 1. A channel that is
    // missing or shorter than the block is replaced by silence, so nothing is read past its end.
    for (int ch = activeInputs.findNextSetBit (0); ch >= 0; ch = activeInputs.findNextSetBit (ch + 1))
        inputs.push_back ((size_t) ch < deviceInputs.size() && deviceInputs[(size_t) ch].size() >= (size_t) numSamples
                              ? deviceInputs[(size_t) ch].data()
                              : silence.data());

    // Starts as zeros, so inactive outputs, and all of them without a callback, come back silent.
    std::vector<std::vector<float>> outputs ((size_t) config.outputNames.size(), std::vector<float> ((size_t) numSamples, 0.0f));
    std::vector<float*> outputPointers;
    for (int ch = activeOutputs.findNextSetBit (0); ch >= 0; ch = activeOutputs.findNextSetBit (ch + 1))
        outputPointers.push_back (outputs[(size_t) ch].data());

    if (callback != nullptr)
        callback->audioDeviceIOCallbackWithContext (inputs.data(),
                                                    (int) inputs.size(),
                                                    outputPointers.data(),
                                                    (int) outputPointers.size(),
                                                    numSamples,
                                                    {});
    return outputs;
}

void TestAudioDevice::closeFromDriverThread()
{
    std::thread driver ([this]
                        {
                            // Cleared before the stop, so the callback's audioDeviceStopped finds
                            // the device already closed.
                            opened = false;
                            stop(); });
    driver.join();
}

void TestAudioDevice::reportErrorFromDriverThread (const juce::String& message)
{
    std::thread driver ([this, message]
                        {
                            if (callback != nullptr)
                                callback->audioDeviceError (message); });
    driver.join();
}

void TestAudioDevice::failTransfers (const juce::String& message)
{
    // A text that is not empty makes isPlaying() false although the callback stays attached; the
    // next open() clears it.
    transferError = message;
}

//==============================================================================
TestAudioDeviceType::TestAudioDeviceType (std::vector<TestDeviceSpec> d, const juce::String& typeName, bool separateInputsAndOutputs)
    : juce::AudioIODeviceType (typeName), devices (std::move (d)), separate (separateInputsAndOutputs)
{
    // Fills the list at once, so names can be asked for without an earlier scan.
    scanForDevices();
}

void TestAudioDeviceType::setPresent (const juce::String& deviceName, bool present)
{
    if (present)
        absent.removeString (deviceName);
    else
        absent.addIfNotAlreadyThere (deviceName);
}

void TestAudioDeviceType::scanForDevices()
{
    listed.clear();
    for (const auto& d : devices)
        if (! absent.contains (d.name))
            listed.add (d.name);
}

juce::StringArray TestAudioDeviceType::getDeviceNames (bool) const
{
    return listed;
}

int TestAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    // Devices are matched by name, so two specs with one name would both give the index of the
    // first.
    return device != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
}

juce::AudioIODevice* TestAudioDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName)
{
    // The output name wins if both are given; the input name counts when the output is empty. The
    // caller owns the new device.
    const auto& wanted = outputDeviceName.isNotEmpty() ? outputDeviceName : inputDeviceName;
    for (const auto& d : devices)
        if (d.name == wanted && ! absent.contains (d.name))
            return new TestAudioDevice (d, getTypeName());
    return nullptr;
}

juce::StringArray channelNames (const juce::String& prefix, int count)
{
    juce::StringArray names;
    for (int i = 1; i <= count; ++i)
        names.add (prefix + " " + juce::String (i));
    return names;
}
} // namespace qmtest
