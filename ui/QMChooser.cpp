/*
 * Gives a combo box its own accessibility handler and a choice of whether clicks take the keyboard
 * focus. ChooserHandler and ChooserValue read title, text and open state from the box each time
 * they are asked, so there is no copy to keep in step. The focus choice is stored, because it has
 * to be applied again whenever the look and feel changes.
 */
#include "QMChooser.h"

namespace
{
class ChooserValue : public juce::AccessibilityTextValueInterface
{
public:
    explicit ChooserValue (juce::ComboBox& boxToRead) : box (boxToRead) {}

    bool isReadOnly() const override { return true; }
    juce::String getCurrentValueAsString() const override { return box.getText(); }
    // Left empty to match isReadOnly: a choice is made in the list, which the press and showMenu
    // actions open.
    void setValueAsString (const juce::String&) override {}

private:
    juce::ComboBox& box;
};

class ChooserHandler : public juce::AccessibilityHandler
{
public:
    explicit ChooserHandler (juce::ComboBox& boxToWrap)
        : juce::AccessibilityHandler (boxToWrap,
                                      juce::AccessibilityRole::comboBox,
                                      juce::AccessibilityActions()
                                          .addAction (juce::AccessibilityActionType::press, [&boxToWrap]
                                                      { boxToWrap.showPopup(); })
                                          .addAction (juce::AccessibilityActionType::showMenu, [&boxToWrap]
                                                      { boxToWrap.showPopup(); }),
                                      { std::make_unique<ChooserValue> (boxToWrap) }),
          box (boxToWrap)
    {
    }

    juce::AccessibleState getCurrentState() const override
    {
        auto state = juce::AccessibilityHandler::getCurrentState().withExpandable();
        return box.isPopupActive() ? state.withExpanded() : state.withCollapsed();
    }

    // The title names the choice; without one, the chosen item is all there is to say.
    juce::String getTitle() const override { return box.getTitle().isNotEmpty() ? box.getTitle() : box.getText(); }
    juce::String getHelp() const override { return box.getHelpText().isNotEmpty() ? box.getHelpText() : box.getTooltip(); }

private:
    juce::ComboBox& box;
};
} // namespace

QMChooser::QMChooser()
{
    setWantsKeyboardFocus (true);
    setHasFocusOutline (true);
}

std::unique_ptr<juce::AccessibilityHandler> QMChooser::createAccessibilityHandler()
{
    return std::make_unique<ChooserHandler> (*this);
}

void QMChooser::setTakesFocusOnClick (bool shouldTakeFocus)
{
    takesFocusOnClick = shouldTakeFocus;
    applyFocusOnClick();
}

void QMChooser::lookAndFeelChanged()
{
    // The base class goes first because it replaces the text's label; applied earlier, the setting
    // would go to the old label and be lost with it.
    juce::ComboBox::lookAndFeelChanged();
    applyFocusOnClick();
}

void QMChooser::applyFocusOnClick()
{
    setMouseClickGrabsKeyboardFocus (takesFocusOnClick);

    // A click on the text lands on the child, which has a flag of its own.
    for (auto* child : getChildren())
        child->setMouseClickGrabsKeyboardFocus (takesFocusOnClick);
}
