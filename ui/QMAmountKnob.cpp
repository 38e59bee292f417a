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

    // Steps land on whole multiples of the small step (99 % after 99.6 %, not 98.6 %).
    const auto stepFrom = [&] (double step, double direction)
    {
        const auto units = value / smallStep;
        const auto rounded = std::round (units);
        // A value between two steps moves to the next one in the direction of the key.
        const auto base = std::abs (units - rounded) < 1.0e-3 ? rounded : (direction > 0 ? std::floor (units) : std::ceil (units));
        return juce::jlimit (low, high, (base + direction * step / smallStep) * smallStep);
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
    const bool isKnobKey = ! key.getModifiers().isAnyModifierKeyDown()
                           && (code == juce::KeyPress::upKey || code == juce::KeyPress::downKey || code == juce::KeyPress::leftKey
                               || code == juce::KeyPress::rightKey || code == juce::KeyPress::pageUpKey || code == juce::KeyPress::pageDownKey
                               || code == juce::KeyPress::homeKey || code == juce::KeyPress::endKey);

    if (! isKnobKey)
        return false;

    const auto value = valueForKey (key);

    if (value != getValue())
    {
        if (onKeyboardValue)
            onKeyboardValue (value);
        else
            setValue (value, juce::sendNotificationSync);
    }

    return true;
}
