#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The amount knob's keys: the arrow keys move it by a small step (1 %), Page Up and Page Down by a
    large one (10 %), each to the next multiple of the step; Home and End to its ends. Reachable by
    Tab with a focus ring. Message thread. */
class QMAmountKnob : public juce::Slider
{
public:
    /** Steps in the knob's own units (0 … 1.2 for the amount: 0.01 and 0.1). */
    QMAmountKnob (double smallStep, double largeStep);

    /** The value a key press asks for, within the knob's range; the current value for a key that is
        not one of the knob's. Message thread. */
    double valueForKey (const juce::KeyPress& key) const;

    bool keyPressed (const juce::KeyPress& key) override;

    /** Called with the new value on a key press instead of setting it, so that the owner can make the
        change one gesture of its parameter; without it the knob sets the value itself. */
    std::function<void (double)> onKeyboardValue;

private:
    const double smallStep, largeStep;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMAmountKnob)
};
