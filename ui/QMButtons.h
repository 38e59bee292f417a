#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace qm
{
/** The face of every button of the application: a rounded rectangle (radius 4) inside the bounds,
    1 pixel in from each edge. Surface with an outline border; accent when pressed or under the mouse;
    faded when disabled. Message thread. */
void paintButtonFace (juce::Graphics& g, juce::Rectangle<int> bounds, bool isEnabled, bool isHighlighted, bool isDown);

/** Space and Return click an enabled button, as a click with the mouse would (asynchronously). Returns
    whether the key was one of them. Message thread. */
bool clickOnSpaceOrReturn (juce::Button& button, const juce::KeyPress& key);
} // namespace qm

/** A flat rounded button with an optional icon at the left of its text (or alone, without text).
    Reachable by Tab with a focus ring; Space and Return press it. Message thread. */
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
    bool keyPressed (const juce::KeyPress& key) override;

private:
    std::unique_ptr<juce::Drawable> icon;
    int padding = 4;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMButton)
};

/** The large engage switch: a 50 x 30 track with a sliding knob, the off word on its left and the on
    word on its right; the word of the current state is the bright one. Reachable by Tab with a focus
    ring; Space and Return switch it. Message thread. */
class QMToggleButton : public juce::ToggleButton
{
public:
    QMToggleButton();

    void paintButton (juce::Graphics& g, bool isHighlighted, bool isDown) override;
    bool keyPressed (const juce::KeyPress& key) override;

    const juce::String& getOffText() const noexcept { return offText; }
    const juce::String& getOnText() const noexcept { return onText; }

private:
    juce::String offText, onText;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMToggleButton)
};

/** The minimise and close buttons of the main window's title bar: a thin glyph in the secondary text
    colour on the title bar; under the mouse the minimise button takes the accent face of the other
    buttons and the close button turns red. Message thread. */
class QMTitleBarButton : public juce::Button
{
public:
    enum class Kind
    {
        minimise,
        close
    };

    explicit QMTitleBarButton (Kind kind);

    void paintButton (juce::Graphics& g, bool isHighlighted, bool isDown) override;

    Kind getKind() const noexcept { return kind; }

private:
    const Kind kind;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMTitleBarButton)
};
