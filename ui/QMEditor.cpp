/*
 * Builds the processor's editor and keeps it in step with the processor by two routes. Bypass and
 * amount run through parameter attachments, while the model and the channel names are read again
 * each time the processor broadcasts a change. Updates coming from the processor set the switch,
 * the selector and the labels without notification, so that they do not return to it as user
 * input. The destructor has to undo the listener registration and the look and feel, which both
 * point at objects with different lifetimes.
 */
#include "QMEditor.h"

#include "QMAboutWindow.h"
#include "QMAudioProcessor.h"
#include "QMIcons.h"
#include "QMJuceCompat.h"
#include "QMKeyboardFocus.h"
#include "QMLayout.h"
#include "QMPalette.h"
#include "QMUIResources.h"

namespace
{
// Item ids start at 1 because a combo box uses 0 for no selection.
constexpr int fullModelId = 1;
constexpr int liteModelId = 2;
} // namespace

void QMEditor::installAsProcessorEditor()
{
    QMAudioProcessor::setEditorFactory ([] (QMAudioProcessor& processor) -> juce::AudioProcessorEditor*
                                        { return new QMEditor (processor); });
}

QMEditor::QMEditor (QMAudioProcessor& processorToUse)
    : juce::AudioProcessorEditor (processorToUse),
      processor (processorToUse),
      inputMeter (processorToUse, true),
      outputMeter (processorToUse, false),
      logo (juce::String()),
      aboutButton (juce::String()),
      // Called on the message thread whenever the bypass parameter changes: on means engaged.
      bypassAttachment (
          processorToUse.getBypassParam(),
          [this] (float value)
          { engageSwitch.setToggleState (value < 0.5f, juce::dontSendNotification); },
          nullptr),
      amountAttachment (processorToUse.getAmountParam(), amountKnob, nullptr)
{
    using namespace qm::palette;

    setLookAndFeel (&lookAndFeel);

    // Only an editor inside a plug-in host owns a tooltip window; 700 is its delay in
    // milliseconds.
    if (! juce::JUCEApplicationBase::isStandaloneApp())
        tooltipWindow = std::make_unique<juce::TooltipWindow> (this, 700);

    for (auto* child : std::initializer_list<juce::Component*> { &inputMeter, &outputMeter, &inputNameLabel, &outputNameLabel, &modelSelector, &amountKnob, &logo, &aboutButton, &engageSwitch })
        addAndMakeVisible (child);

    // Decoded once, then served from the image cache.
    logo.setImage (juce::ImageCache::getFromMemory (qm::resources::wordmark_png, qm::resources::wordmark_pngSize),
                   juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize);

    const auto modelText = juce::translate ("Model");
    qm::makeKeyboardControl (modelSelector, modelText, juce::translate ("Full is the larger network, Lite the smaller one. The arrow keys switch between them."));
    modelSelector.setTooltip (modelText);
    modelSelector.setTextWhenNothingSelected (modelText);
    modelSelector.addItem (juce::translate ("Full"), fullModelId);
    modelSelector.addItem (juce::translate ("Lite"), liteModelId);
    modelSelector.onChange = [this]
    {
        // Any id other than liteModelId counts as the full model, even 0 for no selection.
        const auto model = modelSelector.getSelectedId() == liteModelId ? pse::QMModelKind::lite : pse::QMModelKind::full;
        if (! processor.setModel (model, true))
            syncModelSelector(); // the processor stays on its old model: snap back
    };
    // onChange is already in place, so a notification here would ask the processor for the model
    // it is running.
    modelSelector.setSelectedId (processor.getCurrentModel() == pse::QMModelKind::lite ? liteModelId : fullModelId, juce::dontSendNotification);

    amountKnob.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    amountKnob.setTextBoxStyle (juce::Slider::TextBoxBelow, true, 86, 28);
    // The amount is 0 … 1.2, shown in percent.
    amountKnob.textFromValueFunction = [] (double value)
    { return juce::String (juce::roundToInt (value * 100.0)) + " %"; };
    // Keeps only digits and points, then undoes the percent: "85 %" becomes 85 and then 0.85. A
    // minus sign is dropped as well, so "-5" reads as 0.05.
    amountKnob.valueFromTextFunction = [] (const juce::String& text)
    { return text.retainCharacters ("0123456789.").getDoubleValue() / 100.0; };
    // amountAttachment installed text functions of its own and filled the text box when it was
    // constructed. The two above replace them, and the text has to be made again to show percent.
    amountKnob.updateText();
    amountKnob.setColour (juce::Slider::rotarySliderFillColourId, accent);
    amountKnob.setColour (juce::Slider::rotarySliderOutlineColourId, outline);
    amountKnob.setColour (juce::Slider::thumbColourId, text);
    amountKnob.setColour (juce::Slider::textBoxTextColourId, text);
    amountKnob.setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    amountKnob.setColour (juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);
    qm::makeKeyboardControl (amountKnob, juce::translate ("Amount"), juce::translate ("Arrow keys: 1 %. Page Up and Page Down: 10 %. Home and End: 0 % and 120 %."));
    amountKnob.setTooltip (amountKnob.getHelpText()); // what JUCE's slider gives screen readers as help
    // Each key press is one gesture of the parameter, as a drag is.
    amountKnob.onKeyboardValue = [this] (double value)
    {
        auto& amount = processor.getAmountParam();
        amount.beginChangeGesture();
        // The notification must be synchronous: the attachment then writes the parameter between
        // the begin and the end of the gesture. An asynchronous one would arrive after the gesture
        // had closed.
        amountKnob.setValue (value, juce::sendNotificationSync);
        amount.endChangeGesture();
    };

    engageSwitch.onClick = [this]
    {
        // The switch has already flipped when onClick runs, so this reads the new state. The sense
        // is inverted: engaged writes 0 to the bypass parameter, off writes 1.
        bypassAttachment.setValueAsCompleteGesture (engageSwitch.getToggleState() ? 0.0f : 1.0f);
    };

    qm::makeKeyboardControl (engageSwitch, engageSwitch.getButtonText(), juce::translate ("Space switches voice isolation on or off."));

    aboutButton.setTooltip (juce::translate ("About"));
    qm::makeKeyboardControl (aboutButton, juce::translate ("About"), juce::translate ("Shows the version and the maker."));
    aboutButton.setIconPadding (2);
    aboutButton.setIcon (qm::icons::createDrawable (qm::icons::Icon::info));
    aboutButton.onClick = [this]
    { QMAboutWindow::launch (this); };

    // A plain ParameterAttachment does not report the current value when constructed, as the
    // slider's attachment does. Without this call the switch would show off, even with the
    // processor engaged, until the parameter next changed.
    bypassAttachment.sendInitialUpdate();

    for (auto* label : { &inputNameLabel, &outputNameLabel })
    {
        label->setJustificationType (juce::Justification::centred);
        label->setFont (qm::makeFont (10.0f));
        // A long channel name is squeezed to three quarters of its width before it is cut short.
        label->setMinimumHorizontalScale (0.75f);
        label->setColour (juce::Label::textColourId, textSecondary);
        label->setInterceptsMouseClicks (false, false);
    }

    // The Tab order: the controls from the top down, the About button last.
    int order = 0;
    // Numbering starts at 1 because JUCE takes 0 as no explicit order and visits such components
    // after the numbered ones.
    for (auto* control : std::initializer_list<juce::Component*> { &modelSelector, &amountKnob, &engageSwitch, &aboutButton })
        control->setExplicitFocusOrder (++order);

    logo.setTitle ("Quillmar"); // the product's name, not translated

    refreshChannelNames();
    syncModelSelector();

    processor.addChangeListener (this);

    // The labels sit over the logo's area.
    inputNameLabel.toFront (false);
    outputNameLabel.toFront (false);

    setSize (420, 380);
}

QMEditor::~QMEditor()
{
    // The processor lives on when its editor is closed and would otherwise call back into a
    // deleted object.
    processor.removeChangeListener (this);
    // lookAndFeel is a member and is destroyed before the Component base class, which must not be
    // left pointing at it. Being declared ahead of the controls, it outlives them.
    setLookAndFeel (nullptr);
    tooltipWindow.reset();
}

void QMEditor::paint (juce::Graphics& g)
{
    g.fillAll (qm::palette::background);
}

void QMEditor::resized()
{
    const auto l = qm::layout::editor (getWidth(), getHeight());
    inputNameLabel.setBounds (l.inputLabel);
    outputNameLabel.setBounds (l.outputLabel);
    logo.setBounds (l.logo);
    modelSelector.setBounds (l.modelSelector);
    inputMeter.setBounds (l.inputMeter);
    outputMeter.setBounds (l.outputMeter);
    amountKnob.setBounds (l.amountKnob);
    engageSwitch.setBounds (l.engageSwitch);
    aboutButton.setBounds (l.aboutButton);
}

void QMEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &processor)
        return;

    // A change message does not say what has changed, and several may arrive merged into one, so
    // both are read afresh.
    refreshChannelNames();
    syncModelSelector();
}

void QMEditor::refreshChannelNames()
{
    for (auto isInput : { true, false })
    {
        auto& label = isInput ? inputNameLabel : outputNameLabel;
        const auto name = processor.getChannelName (isInput);
        if (label.getText() != name)
            label.setText (name, juce::dontSendNotification);
    }
}

void QMEditor::syncModelSelector()
{
    const auto wanted = processor.getCurrentModel() == pse::QMModelKind::lite ? liteModelId : fullModelId;
    // Silent because onChange itself comes here when setModel refuses; a notification would lead
    // straight back into setModel.
    if (modelSelector.getSelectedId() != wanted)
        modelSelector.setSelectedId (wanted, juce::dontSendNotification);
}
