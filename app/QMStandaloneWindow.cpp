/*
 * Shows the host's instances as a list beside the editor of the selected one, in a window whose
 * title bar also carries the device's name and a settings button. Clicks, keys and menu choices
 * become calls to the host; its change message then refreshes the list, and selectInstance and
 * showEditor put the matching editor in place. An editor refers to a processor that the host owns,
 * so it has to go before its instance does. Menus and message boxes answer later, so their
 * callbacks hold safe pointers and look at the row again. The window follows editor changes with
 * its height limits and stores its position on destruction.
 */
#include "QMStandaloneWindow.h"

#include "QMAudioProcessorEditor.h"
#include "QMAudioSettings.h"
#include "QMIcons.h"
#include "QMJuceCompat.h"
#include "QMPalette.h"
#include "QMShortcuts.h"

namespace
{
// The launcher both classes start with; setMessageBoxLauncher replaces it in both.
void launchSystemMessageBox (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
{
    qm::showMessageBoxAsync (options, std::move (callback));
}

// The order of the buttons matters: the callers act on result 0, the first button, and treat every
// other result as a cancel.
juce::MessageBoxOptions makeOkCancelOptions (const juce::String& title,
                                             const juce::String& message,
                                             const juce::String& firstButton,
                                             juce::Component* associated)
{
    return juce::MessageBoxOptions()
        .withIconType (juce::MessageBoxIconType::WarningIcon)
        .withTitle (title)
        .withMessage (message)
        .withButton (firstButton)
        .withButton (juce::translate ("Cancel"))
        .withAssociatedComponent (associated);
}
} // namespace

//==============================================================================
QMStandaloneContent::QMStandaloneContent (QMStandaloneHost& hostToUse, bool diagnosticMode)
    : host (hostToUse),
      diagnostic (diagnosticMode)
{
    launchMessageBox = launchSystemMessageBox;

    addButton.setIcon (qm::icons::createDrawable (qm::icons::Icon::plus));
    addButton.setIconPadding (7);
    addButton.setTooltip (juce::translate ("Add Instance"));
    qm::makeKeyboardControl (addButton, juce::translate ("Add Instance"), juce::translate ("Adds an instance with the model you choose."));
    addButton.onClick = [this]
    { showAddMenu(); };

    removeButton.setIcon (qm::icons::createDrawable (qm::icons::Icon::dash));
    removeButton.setIconPadding (7);
    removeButton.setTooltip (juce::translate ("Remove Instance"));
    qm::makeKeyboardControl (removeButton, juce::translate ("Remove Instance"), juce::translate ("Removes the selected instance after asking."));
    removeButton.onClick = [this]
    { confirmRemove (instanceList.getSelectedRow()); };

    instanceList.setModel (this);
    instanceList.setRowHeight (100);
    instanceList.setOutlineThickness (0);
    // The background darkened by 0.45: each channel divided by 1.45, alpha kept.
    instanceList.setColour (juce::ListBox::backgroundColourId, qm::palette::background.darker (0.45f));
    instanceList.updateContent();
    qm::makeKeyboardControl (instanceList,
                             juce::translate ("Instances"),
                             juce::translate ("The arrow keys choose an instance, Delete removes it, Shift+F10 opens its menu."));

    // Tab: the list and its rows, the editor, then the buttons under the list.
    instanceList.setExplicitFocusOrder (1);
    editorHolder.setExplicitFocusOrder (2);
    addButton.setExplicitFocusOrder (3);
    removeButton.setExplicitFocusOrder (4);

    addAndMakeVisible (addButton);
    addAndMakeVisible (removeButton);
    addAndMakeVisible (instanceList);
    addAndMakeVisible (editorHolder);

    host.addChangeListener (this);
    // After the children are added, so that resized places them, and before the first selection,
    // so that the editor is centred in a holder that already has its real width.
    setSize (550, 420);

    // With no instances, -1 takes the branch of selectInstance that disables the remove button and
    // shows no editor.
    selectInstance (host.getNumInstances() > 0 ? 0 : -1);
}

QMStandaloneContent::~QMStandaloneContent()
{
    // The listener goes first, so that no host change can bring a new editor during the teardown.
    // hideEditor then detaches the editor while its processor still exists, and the list drops its
    // pointer to this object before the members are destroyed.
    host.removeChangeListener (this);
    hideEditor();
    instanceList.setModel (nullptr);
}

void QMStandaloneContent::paint (juce::Graphics& g)
{
    g.fillAll (qm::palette::background);
    g.setColour (qm::palette::outline);
    g.fillRect (109, 0, 1, getHeight());
}

void QMStandaloneContent::resized()
{
    // At 550 by 420 the footer is 42 high and y is 420 - 42 + 21 - 14 = 385, which centres the
    // 28-pixel buttons in it, at x 38 and 74. The list gets 110 by 378 and the editor holder 440
    // by 420. The limits keep widths and heights from going negative in a smaller component.
    const auto w = juce::jmin (getWidth(), 110);
    const auto f = juce::jmin (getHeight(), 42);
    const auto y = getHeight() - f + f / 2 - 14;

    addButton.setBounds (w - 72, y, 28, 28);
    removeButton.setBounds (w - 36, y, 28, 28);
    instanceList.setBounds (0, 0, w, getHeight() - f);
    editorHolder.setBounds (110, 0, juce::jmax (getWidth() - 110, 0), getHeight());
    layoutEditor();
}

void QMStandaloneContent::layoutEditor()
{
    // Only the position is set; the editor keeps its own size. In a holder 440 wide, an editor 400
    // wide lands at x 20. The 10 pixels above it and as many below are the 20 that
    // updateResizeLimits adds.
    if (editor != nullptr)
        editor->setTopLeftPosition ((editorHolder.getWidth() - editor->getWidth()) / 2, 10);
}

int QMStandaloneContent::getNumRows()
{
    return host.getNumInstances();
}

juce::Component* QMStandaloneContent::refreshComponentForRow (int row, bool isSelected, juce::Component* existing)
{
    // The list hands its row components back for reuse, possibly for another row. So show sets the
    // whole content each time, and the callbacks receive the row as an argument instead of
    // capturing it.
    auto* instanceRow = dynamic_cast<QMInstanceRow*> (existing);

    if (instanceRow == nullptr)
    {
        // The list leaves the old component to this method, so one that cannot be reused must be
        // deleted here. Deleting null does nothing.
        delete existing;
        // The host outlives the content and so the list's rows.
        instanceRow = new QMInstanceRow ([&shown = host] (int r)
                                         { return shown.getInstanceProcessor (r); });
        // Becomes null when the content is deleted, which turns a late callback into a no-op.
        juce::Component::SafePointer<QMStandaloneContent> safeThis (this);
        instanceRow->onClick = [safeThis] (int r)
        {
            if (safeThis != nullptr)
                safeThis->selectInstance (r);
        };
        instanceRow->onContextMenu = [safeThis] (int r, juce::Point<int> position)
        {
            if (safeThis != nullptr)
                safeThis->showInstanceMenu (r, position);
        };
        instanceRow->onChannelsChosen = [safeThis] (int r, int inputChannel, int outputChannel)
        {
            if (safeThis != nullptr)
                safeThis->chooseChannels (r, inputChannel, outputChannel);
        };
    }

    instanceRow->show (describeRow (host, row, isSelected));
    return instanceRow;
}

QMInstanceRow::Data QMStandaloneContent::describeRow (QMStandaloneHost& host, int row, bool isSelected)
{
    QMInstanceRow::Data data;
    data.row = row;
    data.selected = isSelected;

    if (auto* device = host.getDeviceManager().getCurrentAudioDevice())
    {
        data.inputNames = device->getInputChannelNames();
        data.outputNames = device->getOutputChannelNames();
    }

    // A row without an instance keeps the defaults of Data, and without a device both name lists
    // stay empty.
    if (const auto* instance = host.getInstance (row))
    {
        data.hasInstance = true;
        data.inputChannel = instance->inputChannel;
        data.outputChannel = instance->outputChannel;
    }

    return data;
}

void QMStandaloneContent::chooseChannels (int row, int inputChannel, int outputChannel)
{
    // Selecting refreshes the rows from the channels the instance still has; the host's change message
    // brings the new ones.
    selectInstance (row);
    host.setInstanceChannels (row, inputChannel, outputChannel);
}

// The arrow keys move the selection inside the list, so this is where the editor follows them. A
// selection made by selectInstance passes through here as well; its own showEditor call then finds
// the right editor in place.
void QMStandaloneContent::selectedRowsChanged (int lastRowSelected)
{
    removeButton.setEnabled (juce::isPositiveAndBelow (lastRowSelected, host.getNumInstances()));
    showEditor (lastRowSelected);
}

juce::String QMStandaloneContent::getNameForRow (int row)
{
    // The row's component knows its warnings; a row not shown has none to tell.
    if (auto* rowComponent = dynamic_cast<QMInstanceRow*> (instanceList.getComponentForRowNumber (row)))
        if (rowComponent->getRowIndex() == row)
            return rowComponent->getAccessibleSummary();

    return QMInstanceRow::describeInstance (row, host.getInstanceProcessor (row));
}

void QMStandaloneContent::deleteKeyPressed (int lastRowSelected)
{
    confirmRemove (lastRowSelected);
}

bool QMStandaloneContent::keyPressed (const juce::KeyPress& key)
{
    // Other keys are passed on and so can reach the window's keyPressed, which knows the shortcuts
    // for adding, settings and quitting.
    if (key != qm::shortcuts::instanceMenu())
        return false;

    const auto row = instanceList.getSelectedRow();

    if (auto* rowComponent = instanceList.getComponentForRowNumber (row))
        showInstanceMenu (row, rowComponent->localPointToGlobal (rowComponent->getLocalBounds().getCentre()));

    // Handled even if no row is selected or the row has no component and no menu opened, so the
    // key does not travel on to the window.
    return true;
}

void QMStandaloneContent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &host)
        return;

    auto row = instanceList.getSelectedRow();

    // With row 3 selected and three instances left, row 2 is selected. With none left the result
    // is -1, meaning no selection; a row of -1 stays as it is.
    if (row >= 0)
        row = juce::jmin (row, host.getNumInstances() - 1);

    // Before the selection, because the list ignores a row beyond the count it last read.
    instanceList.updateContent();
    selectInstance (row);
}

void QMStandaloneContent::selectInstance (int row)
{
    // Both branches set the button and the editor themselves: the list calls selectedRowsChanged
    // only when its selection really changes, and a refresh often selects the same row again.
    if (! juce::isPositiveAndBelow (row, host.getNumInstances()))
    {
        instanceList.deselectAllRows();
        removeButton.setEnabled (false);
        showEditor (-1);
        return;
    }

    instanceList.selectRow (row);
    removeButton.setEnabled (true);
    showEditor (row);
}

void QMStandaloneContent::hideEditor()
{
    if (editor == nullptr)
        return;

    // The processor is looked up by row each time instead of being kept. If there is none any
    // more, the editor is deleted without further steps.
    if (auto* processor = host.getInstanceProcessor (editorRow))
    {
        // The audio thread may ask the processor for its active editor.
        const juce::ScopedLock lock (processor->getCallbackLock());

        // The processor must forget its active editor before that editor is deleted. An editor
        // built directly, as in diagnostic mode, was never registered as the active one, so this
        // is skipped for it.
        if (processor->getActiveEditor() == editor.get())
            processor->editorBeingDeleted (editor.get());
    }

    editor.reset();
    editorRow = -1;

    // After the reset, so that updateResizeLimits finds no editor and falls back to the content's
    // own height.
    if (onEditorChanged)
        onEditorChanged();
}

void QMStandaloneContent::showEditor (int row)
{
    // Every change message of the host leads here with the selected row, a bypass for example, and
    // the open editor must survive that. The check for null lets a row whose editor could not be
    // created be tried again.
    if (row == editorRow && editor != nullptr)
        return;

    hideEditor();

    auto* processor = host.getInstanceProcessor (row);

    // Also the way to show nothing: row -1 has no processor, so the old editor is gone and no new
    // one comes.
    if (processor == nullptr)
        return;

    editorRow = row;

    if (diagnostic)
    {
        editor = std::make_unique<QMAudioProcessorEditor> (*processor);
    }
    else
    {
        const juce::ScopedLock lock (processor->getCallbackLock());

        // A processor has one active editor, and createEditorIfNeeded returns the existing one if
        // there is one. Taking that into the unique pointer would give the same editor two owners.
        if (processor->getActiveEditor() == nullptr)
            editor.reset (processor->createEditorIfNeeded());
    }

    if (editor != nullptr)
    {
        // The holder only displays the editor; the unique pointer keeps ownership.
        editorHolder.addAndMakeVisible (*editor);
        layoutEditor();
    }

    if (onEditorChanged)
        onEditorChanged();
}

void QMStandaloneContent::showAddMenu()
{
    juce::PopupMenu menu;
    menu.setLookAndFeel (&menuLookAndFeel);
    menu.addSectionHeader (juce::translate ("Model"));
    menu.addItem (1, juce::translate ("Full"));
    menu.addItem (2, juce::translate ("Lite"));

    // The menu call returns at once and the choice arrives later, when the content may already be
    // gone.
    juce::Component::SafePointer<QMStandaloneContent> safeThis (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&addButton),
                        [safeThis] (int result)
                        {
                            if (safeThis != nullptr)
                                safeThis->handleAddMenuResult (result);
                        });
}

void QMStandaloneContent::handleAddMenuResult (int result)
{
    // The menu reports 0 when it is dismissed without a choice.
    if (result == 0)
        return;

    // addInstance clamps -1 to 0, so the new instance starts on the device's first input and
    // output. Result 2 is the Lite item of showAddMenu.
    host.addInstance (-1, -1, nullptr, result == 2 ? pse::QMModelKind::lite : pse::QMModelKind::full);
    // The host's change message comes later, so the list is refreshed here. Otherwise it would not
    // know the new row yet and selectRow would ignore it.
    instanceList.updateContent();
    selectInstance (host.getNumInstances() - 1);
}

void QMStandaloneContent::showInstanceMenu (int row, juce::Point<int> screenPosition)
{
    if (! juce::isPositiveAndBelow (row, host.getNumInstances()))
        return;

    // Selected first, so that the user sees which instance the menu belongs to.
    selectInstance (row);
    auto* processor = host.getInstanceProcessor (row);

    if (processor == nullptr)
        return;

    juce::PopupMenu menu;
    menu.setLookAndFeel (&menuLookAndFeel);
    // The key is only displayed beside the item. Pressing it takes another path: for adding,
    // settings and quitting that is the window's keyPressed.
    const auto withShortcut = [] (int id, const char* text, const juce::KeyPress& key)
    {
        juce::PopupMenu::Item item (juce::translate (text));
        item.itemID = id;
        item.shortcutKeyDescription = key.getTextDescriptionWithIcons();
        return item;
    };

    menu.addItem (1, juce::translate (processor->isBypassed() ? "Engage" : "Bypass"));
    menu.addSeparator();
    menu.addItem (withShortcut (2, "Remove Instance", qm::shortcuts::removeInstance()));
    menu.addSeparator();
    menu.addItem (withShortcut (3, "Add Instance", qm::shortcuts::addInstance()));
    menu.addItem (withShortcut (4, "Settings", qm::shortcuts::settings()));
    menu.addItem (withShortcut (5, "Quit", qm::shortcuts::quit()));

    juce::Component::SafePointer<QMStandaloneContent> safeThis (this);
    // An area of one pixel makes the menu open at the given point: the mouse position, or the
    // middle of the row when it was opened by key.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetScreenArea ({ screenPosition.x, screenPosition.y, 1, 1 }),
                        [safeThis, row] (int result)
                        {
                            if (safeThis != nullptr)
                                safeThis->handleInstanceMenuResult (row, result);
                        });
}

void QMStandaloneContent::handleInstanceMenuResult (int row, int result)
{
    // The numbers are the item IDs from showInstanceMenu; 0, a dismissed menu, matches no branch.
    // If the row has gone in the meantime, the lookup here gives null and confirmRemove checks the
    // range again.
    if (result == 1)
    {
        // The state is read now: it may have changed while the menu was open.
        if (auto* processor = host.getInstanceProcessor (row))
            host.setInstanceBypassed (row, ! processor->isBypassed());
    }
    else if (result == 2)
    {
        confirmRemove (row);
    }
    else if (result == 3)
    {
        showAddMenu();
    }
    else if (result == 4 && onShowSettings)
    {
        onShowSettings();
    }
    else if (result == 5 && onQuit)
    {
        onQuit();
    }
}

void QMStandaloneContent::confirmRemove (int row)
{
    // One question at a time: pressing Delete repeatedly would otherwise stack message boxes, each
    // ready to remove a row.
    if (! juce::isPositiveAndBelow (row, host.getNumInstances()) || removeDialogShowing)
        return;

    // Rows count from 0 and names from 1, so row 2 is called "Instance #3".
    const auto name = juce::translate ("Instance") + " #" + juce::String (row + 1);
    // The sentence is translated with its placeholder and the name put in afterwards, so a
    // translation can place the name where its grammar needs it.
    const auto title = juce::translate ("Remove {instance}?").replace ("{instance}", name);
    const auto message = juce::translate ("Are you sure you want to remove {instance}? This cannot be undone.").replace ("{instance}", name);

    removeDialogShowing = true;
    juce::Component::SafePointer<QMStandaloneContent> safeThis (this);
    launchMessageBox (makeOkCancelOptions (title, message, juce::translate ("Remove"), this),
                      [safeThis, row] (int button)
                      {
                          if (safeThis == nullptr)
                              return;

                          auto& self = *safeThis;
                          // Cleared before the answer is examined, so that a cancel also makes the
                          // next question possible.
                          self.removeDialogShowing = false;

                          // The list may have become shorter while the box was open, so the row is
                          // checked again.
                          if (button != 0 || row >= self.host.getNumInstances())
                              return;

                          // The editor must go while its processor exists. hideEditor finds that
                          // processor through the row number, which stands for another instance or
                          // none once the host has removed this one.
                          if (row == self.instanceList.getSelectedRow())
                              self.hideEditor();

                          self.host.removeInstance (row);
                          self.instanceList.updateContent();
                          // The instance that moves up is selected: after removing row 1 of three,
                          // row 1 is the former row 2. Removing the last row selects the one
                          // before it, and removing the only one gives -1.
                          self.selectInstance (juce::jmin (row, self.host.getNumInstances() - 1));
                      });
}

//==============================================================================
QMStandaloneWindow::QMStandaloneWindow (juce::Colour backgroundColour,
                                        QMStandaloneHost& hostToShow,
                                        QMSettingsFile* settingsFile,
                                        bool diagnosticMode)
    : juce::DocumentWindow ("Quillmar", backgroundColour, juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true),
      host (hostToShow),
      settings (settingsFile),
      launchMessageBox (launchSystemMessageBox)
{
    setUsingNativeTitleBar (false);
    setTitleBarHeight (titleBarHeight);
    setTitleBarTextCentred (false);
    setTitleBarButtonsRequired (juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, false);

    settingsButton.setIcon (qm::icons::createDrawable (qm::icons::Icon::gear));
    settingsButton.setIconPadding (4);
    settingsButton.setTooltip (juce::translate ("Settings"));
    qm::makeKeyboardControl (settingsButton, juce::translate ("Settings"), juce::translate ("Audio device, sample rate and buffer size."));
    settingsButton.addListener (this);
    // Component's own method is named because ResizableWindow's version expects children to go
    // into the content component, while this button belongs to the title bar.
    juce::Component::addAndMakeVisible (settingsButton);

    deviceLabel.setJustificationType (juce::Justification::centredLeft);
    deviceLabel.setFont (qm::makeFont (14.0f));
    deviceLabel.setColour (juce::Label::textColourId, qm::palette::textSecondary);
    // Clicks pass through to the title bar, so the window can be dragged by the label.
    // updateDeviceLabel turns them on while a device is needed, and the window, as mouse listener,
    // then handles them in mouseUp.
    deviceLabel.setInterceptsMouseClicks (false, false);
    deviceLabel.addMouseListener (this, false);
    juce::Component::addAndMakeVisible (deviceLabel);

    content = std::make_unique<QMStandaloneContent> (host, diagnosticMode);
    content->onEditorChanged = [this]
    { updateResizeLimits(); };
    content->onShowSettings = [this]
    { showSettingsDialog(); };
    content->onQuit = [this]
    { requestQuit(); };
    // Tab: the content, then the title bar's settings button.
    content->setExplicitFocusOrder (1);
    settingsButton.setExplicitFocusOrder (2);
    // The window only refers to the content, which stays with the unique pointer. The second
    // argument makes the window take its size from the content.
    setContentNonOwned (content.get(), true);

    setResizable (true, false);
    // Before the edge is created: setting the limits installs the window's constrainer, which the
    // edge receives next so that dragging it obeys the same limits.
    updateResizeLimits();
    bottomEdge = std::make_unique<juce::ResizableEdgeComponent> (this, getConstrainer(), juce::ResizableEdgeComponent::bottomEdge);
    juce::Component::addAndMakeVisible (*bottomEdge);

    const auto state = settings != nullptr ? settings->getValue ("mainWindowState") : juce::String();

    // A first start, a host without a settings file and a stored string that cannot be restored
    // all end with a centred window of the content's size.
    if (state.isEmpty() || ! restoreWindowStateFromString (state))
        centreWithSize (content->getWidth(), content->getHeight() + getTitleBarHeight());

    updateDeviceLabel();
    host.getDeviceManager().addChangeListener (this);
    host.addChangeListener (this);
}

QMStandaloneWindow::~QMStandaloneWindow()
{
    host.removeChangeListener (this);
    host.getDeviceManager().removeChangeListener (this);

    if (settings != nullptr)
    {
        // Read before the content is cleared, while the window still has the size and position the
        // user left.
        settings->setValue ("mainWindowState", getWindowStateAsString());
        settings->saveIfNeeded();
    }

    // The window drops its pointer before the content is deleted. The content's destructor still
    // needs the host's processors to detach its editor, so the host must outlive this window.
    clearContentComponent();
    content.reset();
}

void QMStandaloneWindow::updateResizeLimits()
{
    // Happens during destruction: reset clears the unique pointer before it deletes the content,
    // whose hideEditor still calls onEditorChanged.
    if (content == nullptr)
        return;

    const auto* editor = content->getEditor();
    // Without an editor the content's own height is the floor, not the height it was last stretched to.
    const auto minimumContentHeight = editor != nullptr ? editor->getHeight() + 20 : 420;
    // An editor 480 high needs 500 plus the title bar. The upper bound keeps the minimum from
    // passing the maximum for a very tall editor.
    const auto minimumHeight = juce::jmin (minimumContentHeight + getTitleBarHeight(), maximumHeight);
    // Equal minimum and maximum widths fix the width at 550; only the height can be dragged.
    setResizeLimits (550, minimumHeight, 550, maximumHeight);
}

void QMStandaloneWindow::focusGained (FocusChangeType cause)
{
    juce::DocumentWindow::focusGained (cause);

    // The argument excludes children: focus moves on only if the window itself holds it, not when
    // a control inside already does.
    if (hasKeyboardFocus (false))
        QMFocusKeeper::focusFirstControl (*this);
}

bool QMStandaloneWindow::keyPressed (const juce::KeyPress& key)
{
    if (key == qm::shortcuts::addInstance())
        content->showAddMenu();
    else if (key == qm::shortcuts::settings())
        showSettingsDialog();
    else if (key == qm::shortcuts::quit())
        requestQuit();
    else
        return juce::DocumentWindow::keyPressed (key);

    return true;
}

void QMStandaloneWindow::setMessageBoxLauncher (QMMessageBoxLauncher launcher)
{
    // Copied here and moved on the next line; the other order would leave this window with an
    // empty launcher.
    launchMessageBox = launcher;
    content->launchMessageBox = std::move (launcher);
}

void QMStandaloneWindow::resized()
{
    juce::DocumentWindow::resized();

    // With a title bar of 30 pixels, for instance, the button is 20 by 20 and the label 24 high.
    // At a width of 550 the label is 428 wide and ends at x 463, leaving room for the window's own
    // buttons.
    const auto t = getTitleBarHeight();
    settingsButton.setBounds (8, 5, t - 10, t - 10);
    deviceLabel.setBounds (35, 3, juce::jmax (getWidth() - 122, 0), t - 6);
    settingsButton.toFront (false);

    // The constructor sizes the window to its content before it creates the edge, so this runs
    // once or more without one.
    if (bottomEdge != nullptr)
    {
        bottomEdge->setBounds (0, getHeight() - 4, getWidth(), 4);
        bottomEdge->toFront (false);
    }
}

void QMStandaloneWindow::updateDeviceLabel()
{
    auto& deviceManager = host.getDeviceManager();
    juce::String text;

    // The loss is tested first, so the label gives its description whether or not the device
    // manager still holds a device.
    if (const auto& watch = host.getDeviceWatch(); watch.isStopped())
    {
        text = watch.describeStop();
    }
    else if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        const auto setup = deviceManager.getAudioDeviceSetup();
        // A side without a name in the setup takes the device's own name. Equal names are shown
        // once; different ones are joined by an arrow, input first.
        const auto in = setup.inputDeviceName.isNotEmpty() ? setup.inputDeviceName : device->getName();
        const auto out = setup.outputDeviceName.isNotEmpty() ? setup.outputDeviceName : device->getName();

        if (in.isEmpty())
            text = out;
        else if (out.isNotEmpty() && out != in)
            text = in + juce::String (juce::CharPointer_UTF8 (" \xe2\x86\x92 ")) + out;
        else
            text = in;

        if (setup.bufferSize > 0)
            text << " (" << setup.bufferSize << " samples)";
    }
    else
    {
        text = juce::translate ("Select Audio Device");
    }

    // Without a running device the label is the way to the settings.
    const auto asksForDevice = host.getDeviceWatch().isStopped() || deviceManager.getCurrentAudioDevice() == nullptr;
    deviceLabel.setInterceptsMouseClicks (asksForDevice, false);
    deviceLabel.setMouseCursor (asksForDevice ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    deviceLabel.setColour (juce::Label::textColourId, host.getDeviceWatch().isStopped() ? qm::palette::red : qm::palette::textSecondary);
    // Audio that stops is said aloud too: the red label alone reaches no one who cannot see it.
    const auto announce = host.getDeviceWatch().isStopped() && text != deviceLabel.getText();

    // Only now, after the new text was compared with the old one: set earlier, the two would match
    // and nothing would be spoken. Further change messages with the same text stay silent.
    deviceLabel.setText (text, juce::dontSendNotification);
    deviceLabel.setTooltip (text);

    if (announce)
        juce::AccessibilityHandler::postAnnouncement (text, juce::AccessibilityHandler::AnnouncementPriority::high);
}

void QMStandaloneWindow::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // The host announces a lost device and its return; the device manager every other change.
    if (source == &host.getDeviceManager() || source == &host)
        updateDeviceLabel();
}

void QMStandaloneWindow::mouseUp (const juce::MouseEvent& event)
{
    juce::DocumentWindow::mouseUp (event);

    // Worked out again at the click, since the device may have come back in the meantime.
    const auto asksForDevice = host.getDeviceWatch().isStopped() || host.getDeviceManager().getCurrentAudioDevice() == nullptr;

    // The window gets its own mouse events here as well as the label's, so the component is
    // checked. A drag that ends on the label does not open the settings.
    if (event.eventComponent == &deviceLabel && asksForDevice && ! event.mouseWasDraggedSinceMouseDown())
        showSettingsDialog();
}

void QMStandaloneWindow::buttonClicked (juce::Button*)
{
    showSettingsDialog();
}

void QMStandaloneWindow::showSettingsDialog()
{
    auto panel = std::make_unique<QMAudioSettings> (host.getDeviceManager());
    panel->setSize (480, 358);

    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = juce::translate ("Settings");
    options.dialogBackgroundColour = qm::palette::background;
    // Ownership passes from the unique pointer to the options and on to the dialog, which deletes
    // the panel.
    options.content.setOwned (panel.release());
    options.componentToCentreAround = nullptr;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.useBottomRightCornerResizer = false;

    // As launchAsync, and the main window is active again when the dialog closes.
    juce::Component::SafePointer<QMStandaloneWindow> safeThis (this);
    auto reactivate = [safeThis] (int)
    {
        if (safeThis != nullptr)
            safeThis->toFront (true);
    };
    // The last argument makes the dialog delete itself when it is dismissed, so nothing here keeps
    // a pointer to it.
    options.create()->enterModalState (true, juce::ModalCallbackFunction::create (reactivate), true);
}

void QMStandaloneWindow::requestQuit()
{
    // The menu and the shortcut can both ask to quit; while one question is open, further requests
    // are ignored.
    if (quitDialogShowing)
        return;

    quitDialogShowing = true;
    juce::Component::SafePointer<QMStandaloneWindow> safeThis (this);
    launchMessageBox (makeOkCancelOptions (juce::translate ("Are you sure?"),
                                           juce::translate ("Do you want to quit? This may interrupt your audio. Bypass the insert on your mixer first."),
                                           juce::translate ("Quit"),
                                           this),
                      [safeThis] (int button)
                      {
                          if (safeThis == nullptr)
                              return;

                          safeThis->quitDialogShowing = false;

                          if (button == 0)
                          {
                              // Writes what was changed without saving, such as channels chosen
                              // through setInstanceChannels, before the application is asked to
                              // end.
                              safeThis->host.saveState();
                              juce::JUCEApplicationBase::quit();
                          }
                      });
}
