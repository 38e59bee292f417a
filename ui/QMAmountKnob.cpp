/*
 * Lets the keyboard move the knob by small and large steps or straight to its ends. keyPressed
 * picks out the knob's keys and asks valueForKey for the target, which changes nothing itself; a
 * target that differs then goes to onKeyboardValue if that is set, or else into the knob directly.
 */
#include "QMAmountKnob.h"

#include <cmath>

QMAmountKnob::QMAmountKnob (double small, double large)
    : smallStep (small),
      largeStep (large)
{
    setWantsKeyboardFocus (true);
    setHasFocusOutline (true);
}

double QMAmountKnob::valueForKey (const juce::KeyPress& key) const
{
    const auto value = getValue();
    const auto low = getMinimum();
    const auto high = getMaximum();

    // A step lands on the next multiple of its size in the key's direction: Page Down from 99 % goes
    // to 90 %, Down from 99.6 % to 99 %.
    const auto stepFrom = [&] (double step, double direction)
    {
        // Multiples count from zero, not from the minimum, and the step must not be zero.
        const auto units = value / step;
        const auto nearest = std::round (units);
        // The tolerance absorbs rounding: with a step of 10, 90.004 is 9.0004 units and counts as
        // 90, so Page Down gives 80 rather than a barely visible move to 90.
        const auto onGrid = std::abs (units - nearest) < 1.0e-3;
        const auto next = onGrid ? nearest + direction : (direction > 0 ? std::ceil (units) : std::floor (units));
        return juce::jlimit (low, high, next * step);
    };

    if (key.getModifiers().isAnyModifierKeyDown())
        return value;

    const auto code = key.getKeyCode();

    if (code == juce::KeyPress::upKey || code == juce::KeyPress::rightKey)
        return stepFrom (smallStep, 1.0);
    if (code == juce::KeyPress::downKey || code == juce::KeyPress::leftKey)
        return stepFrom (smallStep, -1.0);
    if (code == juce::KeyPress::pageUpKey)
        return stepFrom (largeStep, 1.0);
    if (code == juce::KeyPress::pageDownKey)
        return stepFrom (largeStep, -1.0);
    if (code == juce::KeyPress::homeKey)
        return low;
    if (code == juce::KeyPress::endKey)
        return high;

    return value;
}

bool QMAmountKnob::keyPressed (const juce::KeyPress& key)
{
    const auto code = key.getKeyCode();
    // These keys must stay the same as those valueForKey handles: one listed only here would be
    // consumed without effect, one listed only there would never arrive.
    const bool isKnobKey = ! key.getModifiers().isAnyModifierKeyDown()
                           && (code == juce::KeyPress::upKey || code == juce::KeyPress::downKey || code == juce::KeyPress::leftKey
                               || code == juce::KeyPress::rightKey || code == juce::KeyPress::pageUpKey || code == juce::KeyPress::pageDownKey
                               || code == juce::KeyPress::homeKey || code == juce::KeyPress::endKey);

    if (! isKnobKey)
        return false;

    const auto value = valueForKey (key);

    // At a limit the clamped target equals the current value, so nobody is notified, but the key
    // still counts as handled.
    if (value != getValue())
    {
        if (onKeyboardValue)
            onKeyboardValue (value);
        else
            setValue (value, juce::sendNotificationSync);
    }

    return true;
}
