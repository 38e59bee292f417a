#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A combo box that screen readers announce by its title ("Model", "Input") with the chosen item as
    its value; JUCE's own handler announces only the chosen item. Reachable by Tab with a focus ring;
    the arrow keys choose the previous or next item, Return opens the list.

    A chooser that does not take the focus on a click (setMouseClickGrabsKeyboardFocus (false)) opens
    its list on a click all the same. Message thread. */
class QMChooser : public juce::ComboBox
{
public:
    QMChooser();

    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMChooser)
};
