/*
 * Builds the plug-in's editors, buttons, look and feel and about window as real components, then
 * reads their state or renders them and samples pixels. The editor tests drive a processor and its
 * parameters from one side and check the controls on the other, in both directions. Controls are
 * found by type among a component's direct children, so a second child of the same type breaks the
 * lookup. The editor factory and the translation table outlive a single test, so the tests that
 * set them clear them before they end.
 */
#include "QMAboutWindow.h"
#include "QMAudioProcessorEditor.h"
#include "QMButtons.h"
#include "QMEditor.h"
#include "QMIcons.h"
#include "QMLocalisation.h"
#include "QMLookAndFeel.h"
#include "QMPalette.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

using qm::test::near;

namespace
{
// Looks at direct children and not deeper, which is why a slider's own text box label does not
// count as a label of the editor. The cast also accepts types derived from T. With two matches the
// test is marked failed and the later child is returned.
template <typename T>
T& onlyChild (juce::Component& parent)
{
    T* found = nullptr;
    for (auto* child : parent.getChildren())
        if (auto* c = dynamic_cast<T*> (child))
        {
            EXPECT_EQ (found, nullptr) << "more than one child of the type";
            found = c;
        }
    EXPECT_NE (found, nullptr);
    return *found;
}

// Runs the message loop for 30 ms. A click made with triggerClick is only posted, so it takes
// effect here and not at the call.
void pumpMessages()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (30);
}

// Counts gesture starts and ends apart: the conditional picks one of the two counters as the
// target of the increment. Equal counts mean that every begun gesture was also closed.
struct GestureCounter : juce::AudioProcessorParameter::Listener
{
    int starts = 0, ends = 0;
    void parameterValueChanged (int, float) override {}
    void parameterGestureChanged (int, bool starting) override { (starting ? starts : ends) += 1; }
};
} // namespace

TEST (Editor, ProcessorMakesItsEditorThroughTheInstalledFactory)
{
    auto processor = qm::test::makeProcessor();

    // Without the user interface's factory the processor still has an editor: JUCE's generic one.
    QMAudioProcessor::setEditorFactory ({});
    {
        // The processor hands back its active editor while one exists. The inner scope destroys
        // the generic editor, so that the next call has to ask the newly installed factory.
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorIfNeeded());
        EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (editor.get()), nullptr);
    }

    QMEditor::installAsProcessorEditor();
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorIfNeeded());
    EXPECT_NE (dynamic_cast<QMEditor*> (editor.get()), nullptr);
    EXPECT_EQ (processor->getActiveEditor(), editor.get());
    EXPECT_TRUE (processor->hasEditor());
    editor.reset();
    // The factory is set on the class, not on this processor, so it would otherwise carry over
    // into the tests that run later in the same process.
    QMAudioProcessor::setEditorFactory ({});
}

// Switch and parameter have opposite senses: parameter 1 (bypassed) is switch off, and 0 is switch
// on.
TEST (Editor, EngageSwitchFollowsAndDrivesTheBypassParameter)
{
    auto processor = qm::test::makeProcessor();
    // Set before the editor exists, so the first check shows that the switch takes its starting
    // state from the parameter and not from a later change.
    processor->getBypassParam().setValueNotifyingHost (1.0f);

    QMEditor editor (*processor);
    auto& engage = onlyChild<QMToggleButton> (editor);
    EXPECT_FALSE (engage.getToggleState()); // bypassed: off
    EXPECT_EQ (engage.getOffText(), "Bypassed");
    EXPECT_EQ (engage.getOnText(), "Engaged");

    GestureCounter gestures;
    processor->getBypassParam().addListener (&gestures);
    engage.triggerClick();
    pumpMessages();
    EXPECT_TRUE (engage.getToggleState());
    EXPECT_FALSE (processor->isBypassed());
    // One click must be exactly one closed gesture, which is how a host knows where a user's edit
    // begins and ends.
    EXPECT_EQ (gestures.starts, 1);
    EXPECT_EQ (gestures.ends, 1);

    // A change from elsewhere reaches the switch through the attachment.
    processor->getBypassParam().setValueNotifyingHost (1.0f);
    pumpMessages();
    EXPECT_FALSE (engage.getToggleState());
    // The counter is declared after the processor and so is destroyed first. Without this line the
    // parameter would keep a pointer to a dead listener.
    processor->getBypassParam().removeListener (&gestures);
}

TEST (Editor, FailedModelSwitchSnapsTheSelectorBack)
{
    // Declared before the processor, because the factory lambda holds a reference to it for as
    // long as the processor lives.
    int enginesMade = 0;
    // No model: every switch fails.
    QMAudioProcessor processor (pse::QMModelKind::full, [&] (pse::QMModelKind m) {
        ++enginesMade;
        return pse::createEngine (m);
    });

    QMEditor editor (processor);
    auto& selector = onlyChild<juce::ComboBox> (editor);
    // Item ids start at 1, since a ComboBox uses id 0 for "nothing selected", while getItemText
    // counts from 0. Id 1 is therefore index 0, "Full".
    EXPECT_EQ (selector.getSelectedId(), 1);
    EXPECT_EQ (selector.getItemText (0), "Full");
    EXPECT_EQ (selector.getItemText (1), "Lite");
    EXPECT_EQ (selector.getTextWhenNothingSelected(), "Model");

    // Read here and not assumed to be 0, so that engines made while the processor and editor were
    // set up do not count as attempts.
    const auto before = enginesMade;
    // The synchronous notification runs the whole failed switch, snap-back included, before the
    // call returns. No message loop is needed before the checks.
    selector.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (enginesMade, before + 1); // one attempt, no second one from the snap-back
    EXPECT_EQ (selector.getSelectedId(), 1);
    EXPECT_EQ (processor.getCurrentModel(), pse::QMModelKind::full);
}

TEST (Editor, AmountKnobShowsPercent)
{
    auto processor = qm::test::makeProcessor();
    QMEditor editor (*processor);
    auto& knob = onlyChild<juce::Slider> (editor);

    // The value is a factor, shown times 100 as a whole number: 0.854 is 85.4 and reads "85 %".
    // The range goes beyond 1, so "120 %" is a normal reading.
    EXPECT_EQ (knob.getTextFromValue (0.0), "0 %");
    EXPECT_EQ (knob.getTextFromValue (0.5), "50 %");
    EXPECT_EQ (knob.getTextFromValue (0.854), "85 %");
    EXPECT_EQ (knob.getTextFromValue (1.2), "120 %");
    // The way back divides by 100. The tolerance allows for floating-point error in 0.85.
    EXPECT_NEAR (knob.getValueFromText ("85 %"), 0.85, 1.0e-9);
    EXPECT_FALSE (knob.isTextBoxEditable());
    EXPECT_EQ (knob.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
    EXPECT_DOUBLE_EQ (knob.getValue(), 1.0); // the parameter's default
}

TEST (Editor, ChannelNamesFollowTheProcessor)
{
    auto processor = qm::test::makeProcessor();
    QMEditor editor (*processor);

    const auto labelTexts = [&]
    {
        // Read afresh at each call, in child order, so the input's label has to come before the
        // output's in the editor.
        juce::StringArray texts;
        for (auto* child : editor.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                texts.add (label->getText());
        return texts;
    };

    // Without assigned channels the bus names show.
    EXPECT_EQ (labelTexts(), juce::StringArray ({ "Input", "Output" }));

    processor->setChannelNames ("Mic 3", "Out 1");
    // Delivers the name change at once, so the labels can be read on the next line without running
    // the message loop.
    processor->dispatchPendingMessages();
    EXPECT_EQ (labelTexts(), juce::StringArray ({ "Mic 3", "Out 1" }));
}

// Here the button follows the parameter directly, on meaning bypassed, which is the reverse of the
// engage switch in QMEditor. The slider differs as well: it is linear and its value can be typed.
TEST (DiagnosticEditor, ToggleIsOnWhenBypassed)
{
    auto processor = qm::test::makeProcessor();
    QMAudioProcessorEditor editor (*processor);
    auto& toggle = onlyChild<juce::ToggleButton> (editor);
    EXPECT_EQ (toggle.getButtonText(), "Bypass");
    EXPECT_FALSE (toggle.getToggleState());

    processor->getBypassParam().setValueNotifyingHost (1.0f);
    pumpMessages();
    EXPECT_TRUE (toggle.getToggleState());

    EXPECT_EQ (onlyChild<juce::Label> (editor).getText(), "Amount");
    auto& slider = onlyChild<juce::Slider> (editor);
    EXPECT_TRUE (slider.isTextBoxEditable());
    EXPECT_EQ (slider.getSliderStyle(), juce::Slider::LinearHorizontal);
}

TEST (Buttons, QMButtonFaceTextIconAndPadding)
{
    using namespace qm::palette;

    QMButton button ("Close");
    button.setSize (68, 28);
    button.setIconPadding (-3);
    // Negative padding is raised to 0 and not stored as given.
    EXPECT_EQ (button.getIconPadding(), 0);
    button.setIconPadding (4);

    // Text only: ink in the middle, plain face elsewhere.
    auto image = qm::test::render (button, background);
    // A point in the left margin, clear of the centred text, shows the bare face colour.
    EXPECT_TRUE (near (image.getPixelAt (6, 6), surface));
    // Counts columns, not pixels: the break leaves a column at its first ink. Text 35 wide in 68
    // runs from about 16 to 52, so the limits 12 and 56 leave some 4 pixels each side for font
    // differences.
    int inkColumns = 0;
    for (int x = 0; x < 68; ++x)
        for (int y = 8; y < 20; ++y)
            if (near (image.getPixelAt (x, y), qm::palette::text, 60))
            {
                ++inkColumns;
                EXPECT_GT (x, 12); // centred: "Close" is about 35 pixels wide
                EXPECT_LT (x, 56);
                break;
            }
    // The position checks run only where ink is found, so a button without any text would pass
    // them. This count catches that.
    EXPECT_GT (inkColumns, 10);

    // Disabled: the same layout at reduced alpha.
    button.setEnabled (false);
    image = qm::test::render (button, background);
    // An alpha of 102 out of 255 is 0.4, so the disabled face lies four tenths of the way from the
    // background to the surface colour.
    EXPECT_TRUE (near (image.getPixelAt (6, 6), background.interpolatedWith (surface, 102.0f / 255.0f)));

    // Icon without text fills the content box, never enlarged beyond its 16 x 16.
    QMButton iconButton ({});
    iconButton.setIcon (qm::icons::createDrawable (qm::icons::Icon::plus));
    ASSERT_NE (iconButton.getIcon(), nullptr);
    iconButton.setSize (60, 60);
    image = qm::test::render (iconButton, background);
    // Grows to the bounding box of all bright pixels. If nothing was drawn it stays empty with its
    // centre at 0, and the centre checks fail.
    juce::Rectangle<int> ink;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x)
            if (image.getPixelAt (x, y).getBrightness() > 0.5f)
                ink = ink.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : ink.getUnion ({ x, y, 1, 1 });
    EXPECT_NEAR (ink.getCentreX(), 30, 2);
    EXPECT_NEAR (ink.getCentreY(), 30, 2);
    EXPECT_LE (ink.getWidth(), 16);
}

TEST (Buttons, ToggleTrackKnobAndWords)
{
    using namespace qm::palette;

    QMToggleButton toggle;
    toggle.setSize (230, 30);
    // The track is 50 wide and centred, so it covers x 90 to 140. The sample points below are
    // offsets from its left edge.
    const auto x0 = 90; // (230 - 50) / 2

    auto off = qm::test::render (toggle, background);
    // The knob's centre lies 16 from the left edge when off and 34 when on, mirrored positions as
    // 16 + 34 = 50. The second sample of each state hits the part of the track that the knob
    // leaves free.
    EXPECT_TRUE (near (off.getPixelAt (x0 + 16, 15), qm::palette::text));
    EXPECT_TRUE (near (off.getPixelAt (x0 + 40, 15), background.interpolatedWith (outline, 191.0f / 255.0f)));

    toggle.setToggleState (true, juce::dontSendNotification);
    auto on = qm::test::render (toggle, background);
    EXPECT_TRUE (near (on.getPixelAt (x0 + 34, 15), qm::palette::text));
    EXPECT_TRUE (near (on.getPixelAt (x0 + 8, 15), accent));

    // The bright word is the state's: accent ink right of the track only when on.
    const auto hasInk = [] (const juce::Image& image, juce::Colour colour, int fromX, int toX)
    {
        // Stops at the first pixel near the colour. The rows 5 to 24 are the middle of the 30
        // pixel height.
        for (int x = fromX; x < toX; ++x)
            for (int y = 5; y < 25; ++y)
                if (near (image.getPixelAt (x, y), colour, 20))
                    return true;
        return false;
    };
    // The search starts at 150, 10 pixels past the track's end, because the track itself has the
    // accent colour when on and would be found otherwise.
    EXPECT_TRUE (hasInk (on, accent, x0 + 60, 230));
    EXPECT_FALSE (hasInk (off, accent, x0 + 60, 230));
    EXPECT_TRUE (hasInk (off, qm::palette::text, 0, x0 - 10));

    // Narrower than the track: drawn partly outside, no words, no failure.
    toggle.setSize (40, 30);
    const auto narrow = qm::test::render (toggle, background);
    EXPECT_EQ (narrow.getWidth(), 40);
}

TEST (LookAndFeel, ColoursTickAndComboBoxText)
{
    using namespace qm::palette;
    // Two different heights, so that a mix-up between the ComboBox font (15) and the popup menu
    // font (11) shows.
    QMLookAndFeel lf (15.0f, 11.0f);

    EXPECT_EQ (lf.findColour (juce::ComboBox::backgroundColourId), surface.darker (0.18f));
    EXPECT_EQ (lf.findColour (juce::ComboBox::outlineColourId), outline.withAlpha ((juce::uint8) 191));
    EXPECT_EQ (lf.findColour (juce::TextEditor::highlightColourId), juce::Colour (0xcc0161dc));
    EXPECT_EQ (lf.getPopupMenuFont().getHeight(), 11.0f);

    // The tick is the check icon fitted into (0, 0, 2h, h), proportions kept.
    const auto tick = lf.getTickShape (10.0f).getBounds();
    // For h = 10 the box is 20 x 10, so the centre is at x = 10. The height fills the box, and the
    // width is left to the icon's proportions.
    EXPECT_FALSE (tick.isEmpty());
    EXPECT_NEAR (tick.getHeight(), 10.0f, 0.5f);
    EXPECT_NEAR (tick.getCentreX(), 10.0f, 0.5f);

    juce::ComboBox box;
    juce::Label label;
    // The label starts at 5 and is 20 narrower than the box: 120 gives 100. A box of 15 would give
    // -5, which has to become 0.
    for (const auto& [width, labelWidth] : { std::pair { 120, 100 }, std::pair { 15, 0 } })
    {
        box.setSize (width, 26);
        lf.positionComboBoxText (box, label);
        EXPECT_EQ (label.getBounds(), juce::Rectangle<int> (5, 0, labelWidth, 26));
        EXPECT_EQ (label.getFont().getHeight(), 15.0f);
    }
}

TEST (AboutWindow, TextsInJapanese)
{
    // Installed before the window is built, so that its texts are made in Japanese. The inner
    // scope destroys the window before the table is removed.
    qm::installTranslationTable (qm::TranslationTable::japanese);
    {
        QMAboutWindow about;
        juce::StringArray texts;
        for (auto* child : about.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                texts.add (label->getText());
        // Joining the texts checks their number and order as well as their wording. Of these
        // labels only the word for the version is translated.
        EXPECT_EQ (texts.joinIntoString ("|"), juce::String::fromUTF8 ("Quillmar|バージョン " JUCE_APPLICATION_VERSION_STRING "|Kelpstone"));
        EXPECT_EQ (onlyChild<QMButton> (about).getButtonText(), juce::String::fromUTF8 ("閉じる"));
        // The link shows and opens the maker's address that the build was configured with.
        auto& link = onlyChild<juce::HyperlinkButton> (about);
        const juce::String configured (QM_EXPECTED_MAKER_URL);
        EXPECT_EQ (link.getButtonText(), configured);
        EXPECT_EQ (link.getTooltip(), configured);
        // The argument true includes the address's query parameters, so the whole address is
        // compared.
        EXPECT_EQ (link.getURL().toString (true), configured);
    }
    qm::installTranslationTable (qm::TranslationTable::none);
}
