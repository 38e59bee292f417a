#pragma once

#include "QMButtons.h"
#include "QMInstanceRow.h"
#include "QMKeyboardFocus.h"
#include "QMLookAndFeel.h"
#include "QMStandaloneHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

/** Shows an asynchronous message box and calls back with the index of the pressed button (0 = first).
    The main window uses the system's message box; tests put in one that answers by itself. */
using QMMessageBoxLauncher = std::function<void (const juce::MessageBoxOptions&, std::function<void (int)>)>;

//==============================================================================
/** The main window's content: the instance list with its add and remove buttons on the left, the
    editor of the selected instance on the right. Of the window's parts only it changes the host: the
    rows show what it hands them and report to it.

    Tab order: the instance list (the arrow keys choose the instance, Delete asks to remove it, Shift+F10
    opens its menu), the rows' channel choosers, the controls of the selected instance's editor, then
    the add and remove buttons.

    Threads: message thread only. */
class QMStandaloneContent : public juce::Component,
                            public juce::ListBoxModel,
                            private juce::ChangeListener
{
public:
    QMStandaloneContent (QMStandaloneHost& hostToUse, bool diagnosticMode);
    ~QMStandaloneContent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    int getNumRows() override;
    void paintListBoxItem (int, juce::Graphics&, int, int, bool) override {}
    juce::Component* refreshComponentForRow (int row, bool isSelected, juce::Component* existing) override;
    void selectedRowsChanged (int lastRowSelected) override;

    /** The row's summary for screen readers ("Instance #1: Full, On, 100 %", and its warning if any). */
    juce::String getNameForRow (int row) override;

    /** Delete (or Backspace) on the list asks whether to remove the row, as the remove button does. */
    void deleteKeyPressed (int lastRowSelected) override;

    /** Shift+F10 opens the selected instance's menu at its row. */
    bool keyPressed (const juce::KeyPress& key) override;

    /** What the row of the list shows of the host's instance `row` and the current device. */
    static QMInstanceRow::Data describeRow (QMStandaloneHost& host, int row, bool isSelected);

    /** A row chose channels: selects the instance (showing its editor), then moves it to them. */
    void chooseChannels (int row, int inputChannel, int outputChannel);

    /** Selects the row and shows its editor; an invalid row deselects all and empties the editor area. */
    void selectInstance (int row);

    /** Shows the editor of the instance (the diagnostic editor in diagnostic mode); -1 shows none. */
    void showEditor (int row);
    void hideEditor();

    /** The instance's menu, opened by a right-button click on its row: bypass or engage, remove, and the
        window's actions (add an instance, settings, quit) with their keyboard shortcuts. */
    void showInstanceMenu (int row, juce::Point<int> screenPosition);

    /** Asks whether to remove the instance; removes it on "Remove". */
    void confirmRemove (int row);

    /** The add button's menu: item 1 "Full", item 2 "Lite". */
    void showAddMenu();

    /** What the menus do with the chosen item (0 = dismissed). */
    void handleAddMenuResult (int result);
    void handleInstanceMenuResult (int row, int result);

    QMMessageBoxLauncher launchMessageBox;

    /** Called after the embedded editor was created or deleted. */
    std::function<void()> onEditorChanged;

    /** What the instance menu's "Settings" and "Quit" items do (the window sets them). */
    std::function<void()> onShowSettings, onQuit;

    juce::ListBox& getInstanceList() noexcept { return instanceList; }
    juce::Button& getAddButton() noexcept { return addButton; }
    juce::Button& getRemoveButton() noexcept { return removeButton; }
    juce::AudioProcessorEditor* getEditor() const noexcept { return editor.get(); }
    int getEditorRow() const noexcept { return editorRow; }
    bool isDiagnostic() const noexcept { return diagnostic; }

private:
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void layoutEditor();

    QMStandaloneHost& host;
    const bool diagnostic;
    QMButton addButton { {} }, removeButton { {} };
    juce::ListBox instanceList;
    juce::Component editorHolder;
    QMLookAndFeel menuLookAndFeel { 15.0f, 15.0f };
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    int editorRow = -1;
    bool removeDialogShowing = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMStandaloneContent)
};

//==============================================================================
/** The application's main window: a custom title bar with the settings button and the device name,
    and the content below it. It shows a host that the application owns and that outlives it. Closing it
    asks for confirmation.

    Named "Quillmar" for the system (task bar, window switcher, screen readers); the title bar does not
    show the name. Whenever it is active, the keyboard focus is on one of its controls: at first the
    instance list. Tab goes through the content's controls, then the settings button.

    Threads: message thread only. */
class QMStandaloneWindow : public juce::DocumentWindow,
                           private juce::Button::Listener,
                           private juce::ChangeListener
{
public:
    static constexpr int titleBarHeight = 32;
    static constexpr int maximumHeight = 900;

    /** Shows the host, which must outlive the window; settings (may be null) keep "mainWindowState". */
    QMStandaloneWindow (juce::Colour backgroundColour,
                        QMStandaloneHost& hostToShow,
                        QMSettingsFile* settingsFile,
                        bool diagnosticMode);

    /** Stores the window position, saves the settings and deletes the content. The host saves itself
        when its owner deletes it. */
    ~QMStandaloneWindow() override;

    /** Asks whether to quit; on "Quit" saves the host and ends the application. */
    void requestQuit();

    void closeButtonPressed() override { requestQuit(); }

    /** When the window itself gets the keyboard focus (as it does from the system when it is
        activated), the focus moves on at once to its first control, before any key can reach the
        window instead. */
    void focusGained (FocusChangeType cause) override;

    /** The window's shortcuts (qm::shortcuts): add an instance, settings, quit. */
    bool keyPressed (const juce::KeyPress& key) override;

    /** No frame around the content: the window is as wide as the content, and the title bar is its top.
        A thin strip along the bottom edge resizes it vertically. */
    juce::BorderSize<int> getBorderThickness() override { return {}; }
    void resized() override;

    /** A click on the device label while it asks for a device ("Select Audio Device", "Audio stopped: ...")
        opens the settings; otherwise the label belongs to the title bar, which moves the window. */
    void mouseUp (const juce::MouseEvent& event) override;

    /** Opens the audio device settings in a modal dialog. */
    void showSettingsDialog();

    /** The title bar's device text: "in → out (n samples)", "Audio stopped: ..." while the device is
        lost, or "Select Audio Device". */
    void updateDeviceLabel();

    /** Used for the quit box and passed on to the content's boxes. */
    void setMessageBoxLauncher (QMMessageBoxLauncher launcher);

    QMStandaloneHost& getHost() noexcept { return host; }
    QMStandaloneContent& getContent() noexcept { return *content; }
    juce::Label& getDeviceLabel() noexcept { return deviceLabel; }
    juce::Button& getSettingsButton() noexcept { return settingsButton; }
    bool isQuitDialogShowing() const noexcept { return quitDialogShowing; }

    /** Fits the height limits to the content: with an editor, at least its height + 20 + the title bar. */
    void updateResizeLimits();

private:
    void buttonClicked (juce::Button*) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    QMStandaloneHost& host;
    QMSettingsFile* settings = nullptr;
    std::unique_ptr<QMStandaloneContent> content;
    QMButton settingsButton { {} };
    juce::Label deviceLabel;
    juce::TooltipWindow tooltipWindow { this, 500 };
    std::unique_ptr<juce::ResizableEdgeComponent> bottomEdge;
    bool quitDialogShowing = false;
    QMMessageBoxLauncher launchMessageBox;

    QMFocusKeeper focusKeeper;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMStandaloneWindow)
};
