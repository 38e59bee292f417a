#include "QMKeyboardFocus.h"

void qm::makeKeyboardControl (juce::Component& control, const juce::String& title, const juce::String& help)
{
    control.setWantsKeyboardFocus (true);
    control.setHasFocusOutline (true);
    control.setTitle (title);

    if (help.isNotEmpty())
    {
        control.setHelpText (help);

        // JUCE's buttons give screen readers their tooltip as help (for ours, the same words as the
        // title): the text goes into their description instead.
        if (dynamic_cast<juce::Button*> (&control) != nullptr)
            control.setDescription (help);
    }
}

QMFocusKeeper::QMFocusKeeper()
{
    juce::Desktop::getInstance().addFocusChangeListener (this);
    triggerAsyncUpdate();
}

QMFocusKeeper::~QMFocusKeeper()
{
    juce::Desktop::getInstance().removeFocusChangeListener (this);
}

void QMFocusKeeper::globalFocusChanged (juce::Component* focused)
{
    // Called asynchronously after each focus change, before JUCE creates the focus ring of the newly
    // focused component: the ring appears on every control.
    if (focused != nullptr && focused->getParentComponent() != nullptr)
    {
        focused->setHasFocusOutline (true);
        return;
    }

    // A window itself, or nothing: the focus moves on once the change has settled.
    triggerAsyncUpdate();
}

void QMFocusKeeper::handleAsyncUpdate()
{
    focusFirstControlOfActiveWindow();
}

void QMFocusKeeper::focusFirstControlOfActiveWindow()
{
    auto* window = juce::TopLevelWindow::getActiveTopLevelWindow();

    if (window == nullptr || ! window->isShowing() || window->isCurrentlyBlockedByAnotherModalComponent())
        return;

    auto* focused = juce::Component::getCurrentlyFocusedComponent();

    if (focused != nullptr && focused != window && window->isParentOf (focused))
        return;

    // A popup menu or another window of this process holds the focus: leave it there.
    if (focused != nullptr && focused != window && focused->getParentComponent() == nullptr)
        return;

    focusFirstControl (*window);
}

void QMFocusKeeper::focusFirstControl (juce::Component& window)
{
    if (auto traverser = window.createKeyboardFocusTraverser())
        if (auto* first = traverser->getDefaultComponent (&window))
            if (first != &window)
                first->grabKeyboardFocus();
}
