/*
 * Builds the content of the About dialog and opens it. The constructor sets up the texts, the
 * link, the focus order and the close action, and ends by setting its size, which makes resized
 * place the children. launch hands a new instance to a dialog that owns it and enters the modal
 * state without blocking. Closing ends that state, which runs the callback that brings the
 * opener's window forward.
 */
#include "QMAboutWindow.h"

#include "QMJuceCompat.h"
#include "QMKeyboardFocus.h"
#include "QMLayout.h"
#include "QMPalette.h"

juce::String QMAboutWindow::getMakerWebAddress()
{
    return QM_MAKER_URL;
}

QMAboutWindow::QMAboutWindow()
    : link (getMakerWebAddress(), juce::URL (getMakerWebAddress())),
      closeButton (juce::translate ("Close"))
{
    using namespace qm::palette;

    const auto setUpLabel = [] (juce::Label& label, const juce::String& text, juce::Font font, juce::Colour colour)
    {
        label.setText (text, juce::dontSendNotification);
        label.setFont (font);
        label.setColour (juce::Label::textColourId, colour);
        label.setJustificationType (juce::Justification::centred);
    };

    // Product and maker names are not translated.
    setUpLabel (title, "Quillmar", qm::makeFont (22.0f, juce::Font::bold), text);
    setUpLabel (version, juce::translate ("Version") + " " + versionString, qm::makeFont (13.0f), textSecondary);
    setUpLabel (company, "Kelpstone", qm::makeFont (13.0f, juce::Font::italic), textSecondary);

    // The false keeps the font at 13 instead of scaling it to the height of the link's bounds.
    link.setFont (qm::makeFont (13.0f), false, juce::Justification::centred);
    link.setColour (juce::HyperlinkButton::textColourId, accent);
    link.setTooltip (getMakerWebAddress());

    link.setHasFocusOutline (true);
    qm::makeKeyboardControl (closeButton, closeButton.getButtonText(), juce::translate ("Closes this window."));
    // The focus starts on Close (Return, Space or Escape closes the window); Tab then reaches the link.
    closeButton.setExplicitFocusOrder (1);
    link.setExplicitFocusOrder (2);

    closeButton.onClick = [this]
    {
        // The dialog is looked up at the click because this component has no parent yet while it
        // is being constructed. Ending the modal state is what gets the dialog deleted.
        if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
            dialog->exitModalState (0);
    };

    setLookAndFeel (&lookAndFeel);

    // The list's type is spelled out because the pointers have different types, from which no
    // common one could be deduced.
    for (auto* child : std::initializer_list<juce::Component*> { &title, &version, &company, &link, &closeButton })
        addAndMakeVisible (child);

    // Comes last, since it calls resized, which positions the children.
    setSize (380, 300);
}

QMAboutWindow::~QMAboutWindow()
{
    // lookAndFeel is a member and is destroyed before the Component base, which must not be left
    // pointing to it.
    setLookAndFeel (nullptr);
}

void QMAboutWindow::resized()
{
    const auto l = qm::layout::about (getWidth(), getHeight());
    title.setBounds (l.title);
    version.setBounds (l.version);
    company.setBounds (l.company);
    link.setBounds (l.link);
    closeButton.setBounds (l.closeButton);
}

void QMAboutWindow::launch (juce::Component* componentToCentreAround)
{
    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = juce::translate ("About");
    options.dialogBackgroundColour = qm::palette::background;
    options.content.setOwned (new QMAboutWindow());
    options.componentToCentreAround = componentToCentreAround;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;

    // As launchAsync, and when it closes the window it was opened from is active again (a system
    // without a window manager would otherwise leave the keyboard focus nowhere).
    juce::Component::SafePointer<juce::Component> opener (componentToCentreAround);
    // The safe pointer turns null if the opener is deleted while the dialog is open, and is null
    // from the start when launch was given none; either way nothing is raised.
    auto reactivateOpener = [opener] (int)
    {
        if (opener != nullptr)
            if (auto* top = opener->getTopLevelComponent())
                top->toFront (true);
    };
    // The last argument makes JUCE delete the dialog once it is dismissed, so the raw pointer from
    // create needs no owner here.
    options.create()->enterModalState (true, juce::ModalCallbackFunction::create (reactivateOpener), true);
}
