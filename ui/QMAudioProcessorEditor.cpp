/*
 * Ties a mask display, a bypass toggle and an amount slider to the processor. The two attachments
 * carry parameter values in both directions, so there are no listeners or click handlers here. The
 * constructor only dresses the controls, and resized() copies the rectangles that qm::layout
 * computes.
 */
#include "QMAudioProcessorEditor.h"

#include "QMAudioProcessor.h"
#include "QMKeyboardFocus.h"
#include "QMLayout.h"
#include "QMPalette.h"

QMAudioProcessorEditor::QMAudioProcessorEditor (QMAudioProcessor& processorToUse)
    : juce::AudioProcessorEditor (processorToUse),
      processor (processorToUse),
      display (processorToUse),
      bypassToggle (juce::translate ("Bypass")),
      bypassAttachment (processorToUse.getBypassParam(), bypassToggle, nullptr),
      amountAttachment (processorToUse.getAmountParam(), amountSlider, nullptr)
{
    amountLabel.setText (juce::translate ("Amount"), juce::dontSendNotification);

    addAndMakeVisible (display);
    addAndMakeVisible (bypassToggle);
    // The slider shows and parses the parameter's own text, through the attachment's functions.
    amountSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    // false keeps the text box editable, so that an amount can be typed as well as dragged.
    amountSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 56, 22);
    addAndMakeVisible (amountSlider);
    amountLabel.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (amountLabel);

    // Tab: the toggle, then the slider (whose arrow keys step it) and its text box.
    qm::makeKeyboardControl (bypassToggle, bypassToggle.getButtonText());
    qm::makeKeyboardControl (amountSlider, amountLabel.getText());
    display.setTitle (juce::translate ("mask"));

    // setSize calls resized(), which gives the children their first bounds.
    setSize (420, 380);
}

// Members are destroyed in reverse order of declaration, so the attachments let go of the toggle
// and the slider before those are gone.
QMAudioProcessorEditor::~QMAudioProcessorEditor() = default;

void QMAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (qm::palette::background);
}

void QMAudioProcessorEditor::resized()
{
    const auto l = qm::layout::diagnosticEditor (getWidth(), getHeight());
    display.setBounds (l.display);
    bypassToggle.setBounds (l.bypassToggle);
    amountLabel.setBounds (l.amountLabel);
    amountSlider.setBounds (l.amountSlider);
}
