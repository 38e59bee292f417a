#pragma once

#include "QMButtons.h"
#include "QMChooser.h"
#include "QMLookAndFeel.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

/** The panel of the "Settings" dialog: device type, input and output device, sample rate and buffer
    size of the host's device manager. Every choice is applied at once; the device manager's error, if
    any, is shown in the line at the bottom; while no device is open, that line says why and what to
    choose instead. Only the rates 32, 44.1, 48, 88.2 and 96 kHz and buffer
    sizes up to 512 samples are offered.

    Each chooser is named after its caption for screen readers, and a new error is announced. Tab
    visits the choosers from the top down, then Close; Escape closes the dialog.

    Threads: message thread only. */
class QMAudioSettings : public juce::Component,
                        private juce::ChangeListener
{
public:
    /** Sample rates offered when the device supports them, in this order. */
    static constexpr double candidateRates[] = { 32000.0, 44100.0, 48000.0, 88200.0, 96000.0 };
    static constexpr int largestBufferSize = 512;

    explicit QMAudioSettings (juce::AudioDeviceManager& manager);
    ~QMAudioSettings() override;

    /** Refills every chooser from the device manager and selects its current setup. */
    void refresh();

    void resized() override;

    /** "44.1 kHz" */
    static juce::String rateItemText (double rate);

    /** "64 samples  •  1.33 ms" at the given rate. */
    static juce::String sizeItemText (int size, double rate);

    /** What the error line says while no device is open and no choice made here failed: "Choose an audio
        device" when none is chosen yet, that the chosen device could not be opened (the current type
        lists devices), or that none was found and what to choose instead. Translated. */
    static juce::String noDeviceMessage (bool typeHasDevices, bool severalTypes, bool deviceChosen);

    juce::ComboBox& getDeviceTypeBox() noexcept { return deviceTypeBox; }
    juce::ComboBox& getInputDeviceBox() noexcept { return inputDeviceBox; }
    juce::ComboBox& getOutputDeviceBox() noexcept { return outputDeviceBox; }
    juce::ComboBox& getSampleRateBox() noexcept { return sampleRateBox; }
    juce::ComboBox& getBufferSizeBox() noexcept { return bufferSizeBox; }
    juce::Label& getOutputDeviceLabel() noexcept { return outputDeviceLabel; }
    juce::Label& getErrorLabel() noexcept { return errorLabel; }
    juce::Button& getCloseButton() noexcept { return closeButton; }
    const juce::Array<double>& getSampleRates() const noexcept { return sampleRates; }
    const juce::Array<int>& getBufferSizes() const noexcept { return bufferSizes; }

private:
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void deviceTypeChanged();
    void deviceChanged (bool isInput);
    void sampleRateChanged();
    void bufferSizeChanged();
    void applySetup (const juce::AudioDeviceManager::AudioDeviceSetup& setup);
    juce::AudioIODeviceType* findCurrentType() const;

    juce::AudioDeviceManager& deviceManager;
    QMLookAndFeel lookAndFeel { 15.0f, 15.0f };
    QMChooser deviceTypeBox, inputDeviceBox, outputDeviceBox, sampleRateBox, bufferSizeBox;
    juce::Label deviceTypeLabel, inputDeviceLabel, outputDeviceLabel, sampleRateLabel, bufferSizeLabel, errorLabel;
    QMButton closeButton;
    juce::Array<double> sampleRates;
    juce::Array<int> bufferSizes;
    juce::String lastError; // of the last setup applied here; empty when it succeeded
    bool updating = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMAudioSettings)
};
