#pragma once

#include "QMGainMaskDisplay.h"

#include <juce_audio_processors/juce_audio_processors.h>

class QMAudioProcessor;

/** The diagnostic editor: the live gain-mask display with a plain bypass toggle (on = bypassed) and a
    linear amount slider. Uses the application's default look and feel. 420 x 380 when created.
    Message thread. */
class QMAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit QMAudioProcessorEditor (QMAudioProcessor& processor);
    ~QMAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    QMAudioProcessor& processor;
    QMGainMaskDisplay display;
    juce::ToggleButton bypassToggle;
    juce::Slider amountSlider;
    juce::Label amountLabel;
    juce::ButtonParameterAttachment bypassAttachment;
    juce::SliderParameterAttachment amountAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMAudioProcessorEditor)
};
