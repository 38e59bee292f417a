#pragma once

#include "QMAmountKnob.h"
#include "QMButtons.h"
#include "QMChooser.h"
#include "QMLevelMeter.h"
#include "QMLookAndFeel.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class QMAudioProcessor;

/** The processor's own editor: engage switch, amount knob, model selector, input and output meters
    with the assigned channel names, the wordmark and an About button. 420 x 380 when created.

    Tab visits the model selector, the amount knob, the engage switch and the About button, in this
    order. Message thread. */
class QMEditor : public juce::AudioProcessorEditor,
                 public juce::ChangeListener
{
public:
    explicit QMEditor (QMAudioProcessor& processor);
    ~QMEditor() override;

    /** Message thread: makes every QMAudioProcessor's createEditor return a QMEditor. */
    static void installAsProcessorEditor();

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Refreshes the channel names and the model selector when the processor announces a change. */
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

private:
    void refreshChannelNames();
    void syncModelSelector();

    QMAudioProcessor& processor;

    QMLookAndFeel lookAndFeel { 15.0f, 15.0f };
    QMLevelMeter inputMeter;
    QMLevelMeter outputMeter;
    juce::Label inputNameLabel;
    juce::Label outputNameLabel;
    QMChooser modelSelector;
    QMAmountKnob amountKnob { 0.01, 0.1 };
    juce::ImageComponent logo;
    QMButton aboutButton;
    QMToggleButton engageSwitch;
    juce::ParameterAttachment bypassAttachment;
    juce::SliderParameterAttachment amountAttachment;
    std::unique_ptr<juce::TooltipWindow> tooltipWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMEditor)
};
