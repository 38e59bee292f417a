#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** A flat rounded button with an optional icon at the left of its text (or alone, without text).
    Message thread. */
class QMButton : public juce::Button
{
public:
    /** The name is also the button's text. */
    explicit QMButton (const juce::String& name);

    /** Takes ownership of the icon (may be null) and repaints. */
    void setIcon (std::unique_ptr<juce::Drawable> newIcon);

    /** Space in pixels between the edge and the content; negative values count as 0. */
    void setIconPadding (int newPadding);

    int getIconPadding() const noexcept { return padding; }
    const juce::Drawable* getIcon() const noexcept { return icon.get(); }

    void paintButton (juce::Graphics& g, bool isHighlighted, bool isDown) override;

private:
    std::unique_ptr<juce::Drawable> icon;
    int padding = 4;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMButton)
};

/** The large engage switch: a 50 x 30 track with a sliding knob, the off word on its left and the on
    word on its right; the word of the current state is the bright one. Message thread. */
class QMToggleButton : public juce::ToggleButton
{
public:
    QMToggleButton();

    void paintButton (juce::Graphics& g, bool isHighlighted, bool isDown) override;

    const juce::String& getOffText() const noexcept { return offText; }
    const juce::String& getOnText() const noexcept { return onText; }

private:
    juce::String offText, onText;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMToggleButton)
};
