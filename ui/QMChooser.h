#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A combo box that screen readers announce by its title ("Model", "Input") with the chosen item as
    its value; JUCE's own handler announces only the chosen item. Reachable by Tab with a focus ring;
    the arrow keys choose the previous or next item, Return opens the list.

    Message thread. */
class QMChooser : public juce::ComboBox
{
public:
    QMChooser();

    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    /** Whether a click on the chooser (or on its text, a child that JUCE recreates with the look and
        feel) gives it the keyboard focus; it opens its list either way. Yes by default. */
    void setTakesFocusOnClick (bool shouldTakeFocus);

    void lookAndFeelChanged() override;

private:
    void applyFocusOnClick();

    bool takesFocusOnClick = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMChooser)
};
