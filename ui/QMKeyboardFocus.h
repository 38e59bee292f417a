#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qm
{
/** Makes a control reachable by Tab with a focus ring, and names it for screen readers: its
    accessible title and help (both already translated; an empty help leaves the help as it is). A
    button's help is also its description: JUCE's buttons report their tooltip as help.
    Message thread. */
void makeKeyboardControl (juce::Component& control, const juce::String& title, const juce::String& help = {});
} // namespace qm

/** Keeps the keyboard focus on a control of the active window: whenever the focus rests on a top-level
    window itself or on nothing while one of the application's windows is active (at start, after the
    window is activated, after the focused control went away or was disabled), it moves to the first
    control of that window in Tab order. Every control that gets the focus gets a focus ring too, also
    those of the message boxes that JUCE builds itself.

    One exists while the main window does. Message thread. */
class QMFocusKeeper : private juce::FocusChangeListener,
                      private juce::AsyncUpdater
{
public:
    QMFocusKeeper();
    ~QMFocusKeeper() override;

    /** Moves the focus to the first control of the active top-level window, unless a control of it
        already has the focus. Message thread. */
    static void focusFirstControlOfActiveWindow();

    /** Moves the focus to the window's first control in Tab order, if it has one. Message thread. */
    static void focusFirstControl (juce::Component& window);

private:
    void globalFocusChanged (juce::Component* focusedComponent) override;
    void handleAsyncUpdate() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMFocusKeeper)
};
