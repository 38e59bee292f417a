// The main window by keyboard and for screen readers: where the focus starts, the Tab order, what each
// key does, the focus ring, and what the accessibility handlers report. Runs under an X server.

#include "HostTestSupport.h"
#include "QMAudioProcessor.h"
#include "QMButtons.h"
#include "QMInstanceRow.h"
#include "QMLevelMeter.h"
#include "QMLocalisation.h"
#include "QMLookAndFeel.h"
#include "QMPalette.h"
#include "QMStandaloneWindow.h"

#include <cstdlib>
#include <typeinfo>

using namespace qmtest;

namespace
{
template <typename T>
T* findChild (juce::Component& parent, const std::function<bool (T&)>& matches = nullptr)
{
    for (auto* child : parent.getChildren())
    {
        if (auto* c = dynamic_cast<T*> (child))
            if (matches == nullptr || matches (*c))
                return c;

        if (auto* found = findChild<T> (*child, matches))
            return found;
    }
    return nullptr;
}

/** Answers every message box at once with the given button and counts the boxes. */
struct AutoAnswer
{
    int button = 0;
    int shown = 0;

    QMMessageBoxLauncher launcher()
    {
        return [this] (const juce::MessageBoxOptions&, std::function<void (int)> callback)
        {
            ++shown;
            callback (button);
        };
    }
};

juce::Component* focused() { return juce::Component::getCurrentlyFocusedComponent(); }

/** The components that Tab visits from the focused one until it comes back to it (at most 60). */
std::vector<juce::Component*> tabWalk (bool forwards)
{
    std::vector<juce::Component*> visited;
    auto* start = focused();
    if (start == nullptr)
        return visited;

    visited.push_back (start);
    for (int i = 0; i < 60; ++i)
    {
        focused()->moveKeyboardFocusToSibling (forwards);
        if (focused() == start || focused() == nullptr)
            break;
        visited.push_back (focused());
    }
    return visited;
}

/** Every component under root that takes the keyboard focus and is showing. */
void collectFocusable (juce::Component& root, std::vector<juce::Component*>& out)
{
    for (auto* child : root.getChildren())
    {
        if (child->isShowing() && child->getWantsKeyboardFocus() && child->isEnabled())
            out.push_back (child);
        collectFocusable (*child, out);
    }
}

/** A key press delivered by the window's peer, as a real one is: to the focused control, then up
    through its parents. */
void press (juce::Component& window, const juce::KeyPress& key)
{
    ASSERT_NE (window.getPeer(), nullptr);
    window.getPeer()->handleKeyPress (key);
    pumpMessages (20); // button clicks from keys are asynchronous
}

juce::DialogWindow* findDialog (const juce::String& title)
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* dialog = dynamic_cast<juce::DialogWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            if (dialog->getName() == title && dialog->isShowing())
                return dialog;
    return nullptr;
}

/** The application's default look and feel while it exists, as the shell installs it. */
struct DefaultLookAndFeel
{
    DefaultLookAndFeel() { juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel); }
    ~DefaultLookAndFeel() { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }
    QMLookAndFeel lookAndFeel { 15.0f, 15.0f };
};

class KeyboardTest : public HostTest
{
protected:
    std::unique_ptr<QMStandaloneWindow> showWindow (int instances)
    {
        windowHost = makeHost (settings.get());
        auto& host = windowHost;
        while (host->getNumInstances() < instances)
            host->addInstance (host->getNumInstances(), host->getNumInstances(), nullptr, pse::QMModelKind::full);

        auto window = std::make_unique<QMStandaloneWindow> (qm::palette::background, *host, settings.get(), false);
        window->setTopLeftPosition (20, 20);
        window->setVisible (true);
        window->toFront (true);
        pumpMessagesUntil ([&]
                           { return window->isActiveWindow(); },
                           5000);
        return window;
    }

    /** The controls of the shown window, for naming them in the tests. */
    struct Controls
    {
        juce::ListBox* list = nullptr;
        std::vector<juce::ComboBox*> channelChoosers; // in, out of each row
        juce::ComboBox* model = nullptr;
        juce::Slider* knob = nullptr;
        juce::Button* engage = nullptr;
        juce::Button* about = nullptr;
        juce::Button *add = nullptr, *remove = nullptr, *settingsButton = nullptr;
    };

    static Controls controlsOf (QMStandaloneWindow& window)
    {
        Controls c;
        auto& content = window.getContent();
        c.list = &content.getInstanceList();
        for (int r = 0; r < window.getHost().getNumInstances(); ++r)
            if (auto* row = dynamic_cast<QMInstanceRow*> (c.list->getComponentForRowNumber (r)))
            {
                c.channelChoosers.push_back (&row->getInputChooser());
                c.channelChoosers.push_back (&row->getOutputChooser());
            }
        if (auto* editor = content.getEditor())
        {
            c.model = findChild<juce::ComboBox> (*editor);
            c.knob = findChild<juce::Slider> (*editor);
            c.engage = findChild<QMToggleButton> (*editor);
            c.about = findChild<QMButton> (*editor);
        }
        c.add = &content.getAddButton();
        c.remove = &content.getRemoveButton();
        c.settingsButton = &window.getSettingsButton();
        return c;
    }

    DefaultLookAndFeel lookAndFeel;
    // The host of the window showWindow made; outlives the window, which each test holds.
    std::unique_ptr<QMStandaloneHost> windowHost;
};
} // namespace

// Each kind of control with the keyboard focus, cropped from the real window side by side: list, channel
// chooser, model selector, amount knob, engage switch, About button, add button, settings button. With
// QM_FOCUS_SHOTS set, the strip is written there as a PNG file.
TEST_F (KeyboardTest, FocusRingOnEveryKindOfControl)
{
    auto window = showWindow (2);
    auto& content = window->getContent();
    auto* editor = content.getEditor();
    ASSERT_NE (editor, nullptr);
    auto* row = dynamic_cast<QMInstanceRow*> (content.getInstanceList().getComponentForRowNumber (0));
    ASSERT_NE (row, nullptr);

    std::vector<std::pair<const char*, juce::Component*>> controls {
        { "list", &content.getInstanceList() },
        { "channel chooser", &row->getInputChooser() },
        { "model selector", findChild<juce::ComboBox> (*editor) },
        { "amount knob", findChild<juce::Slider> (*editor) },
        { "engage switch", findChild<QMToggleButton> (*editor) },
        { "About button", findChild<QMButton> (*editor) },
        { "add button", &content.getAddButton() },
        { "settings button", &window->getSettingsButton() },
    };

    std::vector<juce::Image> tiles;

    for (auto& [name, control] : controls)
    {
        SCOPED_TRACE (name);
        ASSERT_NE (control, nullptr);
        control->grabKeyboardFocus();

        const auto bounds = window->getLocalArea (control, control->getLocalBounds());
        // A row's worth of the list is enough to show its ring.
        const auto shown = (control == &content.getInstanceList() ? bounds.withHeight (110) : bounds).expanded (6).getIntersection (window->getLocalBounds());

        // The ring, which follows the focus asynchronously: accent pixels just inside the control's
        // left edge, a little way down.
        juce::Image tile;
        const auto ringed = pumpMessagesUntil ([&]
                                               {
                                                   tile = window->createComponentSnapshot (shown, true, 1.0f);
                                                   const auto y = juce::jmin (tile.getHeight() / 2, 50);
                                                   const auto a = qm::palette::accent;
                                                   for (int x = 0; x < 10; ++x)
                                                   {
                                                       const auto p = tile.getPixelAt (x, y);
                                                       if (std::abs (p.getRed() - a.getRed()) < 24 && std::abs (p.getGreen() - a.getGreen()) < 24 && std::abs (p.getBlue() - a.getBlue()) < 24)
                                                           return true;
                                                   }
                                                   return false; },
                                               3000);
        tiles.push_back (tile);
        EXPECT_TRUE (ringed) << name << " shows no ring in the accent colour; focused: " << (focused() == control ? "it" : "another");
    }

    if (auto* folder = std::getenv ("QM_FOCUS_SHOTS"))
    {
        int width = 8, height = 0;
        for (auto& tile : tiles)
        {
            width += tile.getWidth() + 8;
            height = juce::jmax (height, tile.getHeight());
        }

        juce::Image strip (juce::Image::RGB, width, height + 16, true);
        juce::Graphics g (strip);
        g.fillAll (qm::palette::background.darker (0.45f));
        int x = 8;
        for (auto& tile : tiles)
        {
            g.drawImageAt (tile, x, 8);
            x += tile.getWidth() + 8;
        }

        const auto file = juce::File (juce::String::fromUTF8 (folder)).getChildFile ("focus-ring.png");
        file.deleteFile();
        juce::FileOutputStream stream (file);
        ASSERT_TRUE (stream.openedOk());
        juce::PNGImageFormat().writeImageToStream (strip, stream);
    }
}

//==============================================================================
// Started and driven by key presses only, through the X server (xdotool), with no click at all.
TEST_F (KeyboardTest, RealWindowTakesKeysWithoutAClick)
{
    juce::ChildProcess probe;
    if (! probe.start ("xdotool version") || ! probe.waitForProcessToFinish (5000) || probe.getExitCode() != 0)
        GTEST_SKIP() << "xdotool is not installed";

    auto window = showWindow (2);
    auto c = controlsOf (*window);
    AutoAnswer box;
    window->setMessageBoxLauncher (box.launcher());

    // At once: the focus is on the instance list, not on the window.
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return focused() == c.list; },
                                    5000))
        << "focused: " << (focused() != nullptr ? focused()->getName() : juce::String ("nothing"));

    const auto keys = [&] (const char* sequence)
    {
        juce::ChildProcess xdotool;
        ASSERT_TRUE (xdotool.start (juce::String ("xdotool key --delay 20 ") + sequence));
        ASSERT_TRUE (xdotool.waitForProcessToFinish (10000));
        ASSERT_EQ (xdotool.getExitCode(), 0u);
    };

    auto& host = window->getHost();

    // Down selects the second instance; Tab past both rows' choosers reaches its editor: model, knob,
    // switch. Space bypasses it.
    keys ("Down");
    juce::ChildProcess focusProbe;
    focusProbe.start ("xdotool getwindowfocus getwindowname");
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return window->getContent().getEditorRow() == 1; }))
        << "X focus: " << focusProbe.readAllProcessOutput() << " focused " << (focused() != nullptr ? focused()->getTitle() : juce::String ("nothing"));
    keys ("Tab Tab Tab Tab Tab Tab Tab space");
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return host.getInstanceProcessor (1)->isBypassed(); }))
        << "focused: " << (focused() != nullptr ? focused()->getTitle() : juce::String ("nothing"));
    EXPECT_FALSE (host.getInstanceProcessor (0)->isBypassed());

    // Shift+Tab back to the knob, Page Down: 90 %.
    keys ("shift+Tab Next");
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return std::abs (host.getInstanceProcessor (1)->getAmountParam().get() - 0.9f) < 1.0e-4f; }))
        << host.getInstanceProcessor (1)->getAmountParam().get();

    // Ctrl+Q asks whether to quit (the box answers "Quit" is not wanted here: Cancel).
    box.button = 1;
    keys ("ctrl+q");
    EXPECT_TRUE (pumpMessagesUntil ([&]
                                    { return box.shown == 1; }));
}

TEST_F (KeyboardTest, TabVisitsEveryControlOnceInTheDocumentedOrder)
{
    auto window = showWindow (2);
    auto c = controlsOf (*window);
    ASSERT_EQ (c.channelChoosers.size(), 4u);
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return focused() == c.list; },
                                    5000));

    // Rows, the selected instance's controls, the bottom bar, then the title bar's settings button.
    const std::vector<juce::Component*> expected { c.list,
                                                   c.channelChoosers[0],
                                                   c.channelChoosers[1],
                                                   c.channelChoosers[2],
                                                   c.channelChoosers[3],
                                                   c.model,
                                                   c.knob,
                                                   c.engage,
                                                   c.about,
                                                   c.add,
                                                   c.remove,
                                                   c.settingsButton };
    const auto forwards = tabWalk (true);
    EXPECT_EQ (forwards, expected);

    auto backwards = tabWalk (false);
    std::reverse (backwards.begin() + 1, backwards.end());
    EXPECT_EQ (backwards, expected);

    // Nothing focusable is left out.
    std::vector<juce::Component*> focusable;
    collectFocusable (*window, focusable);
    for (auto* component : focusable)
        EXPECT_NE (std::find (expected.begin(), expected.end(), component), expected.end())
            << "not in the Tab order: " << component->getTitle() << " " << typeid (*component).name();

    // The settings panel and the About window: top down, Close last in the panel, first in About.
    for (auto* dialogTitle : { "Settings", "About" })
    {
        SCOPED_TRACE (dialogTitle);
        if (juce::String (dialogTitle) == "Settings")
            window->showSettingsDialog();
        else
            c.about->triggerClick();

        juce::DialogWindow* dialog = nullptr;
        ASSERT_TRUE (pumpMessagesUntil ([&]
                                        { return (dialog = findDialog (juce::translate (dialogTitle))) != nullptr && dialog->isParentOf (focused()); },
                                        5000));

        const auto walk = tabWalk (true);
        std::vector<juce::Component*> inDialog;
        collectFocusable (*dialog, inDialog);
        EXPECT_EQ (walk.size(), inDialog.size());

        juce::StringArray titles;
        for (auto* component : walk)
            titles.add (component->getTitle().isNotEmpty() ? component->getTitle() : dynamic_cast<juce::Button*> (component)->getButtonText());

        if (juce::String (dialogTitle) == "Settings")
            EXPECT_EQ (titles.joinIntoString ("|"), "Device|Sample Rate|Buffer Size|Close"); // one type, one device for both
        else
            EXPECT_EQ (titles[0], "Close");

        // Escape closes it; the focus comes back to the main window's list.
        press (*dialog, juce::KeyPress (juce::KeyPress::escapeKey));
        EXPECT_TRUE (pumpMessagesUntil ([&]
                                        { return findDialog (juce::translate (dialogTitle)) == nullptr; },
                                        5000));
        EXPECT_TRUE (pumpMessagesUntil ([&]
                                        { return window->isParentOf (focused()); },
                                        5000));
    }
}

TEST_F (KeyboardTest, KeyPressesAndWhatEachChanges)
{
    auto window = showWindow (2);
    auto& host = window->getHost();
    AutoAnswer box;
    window->setMessageBoxLauncher (box.launcher());
    auto c = controlsOf (*window);
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return focused() == c.list; },
                                    5000));

    auto* first = host.getInstanceProcessor (0);
    const auto percent = [&]
    { return juce::roundToInt (first->getAmountParam().get() * 100.0f); };

    struct Case
    {
        const char* what;
        juce::Component* target;
        juce::KeyPress key;
        std::function<bool()> changed;
    };
    const auto plain = [] (int code)
    { return juce::KeyPress (code); };

    const Case cases[] = {
        { "knob: Down is 1 % less", c.knob, plain (juce::KeyPress::downKey), [&]
          { return percent() == 99; } },
        { "knob: Page Down to the next 10 %", c.knob, plain (juce::KeyPress::pageDownKey), [&]
          { return percent() == 90; } },
        { "knob: Home is 0 %", c.knob, plain (juce::KeyPress::homeKey), [&]
          { return percent() == 0; } },
        { "knob: End is 120 %", c.knob, plain (juce::KeyPress::endKey), [&]
          { return percent() == 120; } },
        { "knob: Up stops at 120 %", c.knob, plain (juce::KeyPress::upKey), [&]
          { return percent() == 120; } },
        { "model: Down chooses Lite", c.model, plain (juce::KeyPress::downKey), [&]
          { return first->getCurrentModel() == pse::QMModelKind::lite; } },
        { "switch: Space bypasses", c.engage, plain (juce::KeyPress::spaceKey), [&]
          { return first->isBypassed(); } },
        { "switch: Return engages", c.engage, plain (juce::KeyPress::returnKey), [&]
          { return ! first->isBypassed(); } },
        { "output chooser: Down takes the next channel", c.channelChoosers[1], plain (juce::KeyPress::downKey), [&]
          { return host.getInstance (0)->outputChannel == 1; } },
        { "input chooser of row 2: Down selects its instance and changes its channel", c.channelChoosers[2], plain (juce::KeyPress::downKey), [&]
          { return host.getInstance (1)->inputChannel == 2 && window->getContent().getEditorRow() == 1; } },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        ASSERT_NE (k.target, nullptr);
        k.target->grabKeyboardFocus();
        ASSERT_EQ (focused(), k.target);
        press (*window, k.key);
        EXPECT_TRUE (pumpMessagesUntil (k.changed, 2000));
    }

    // Delete on the selected row asks as the remove button does; "Remove" removes it, and the focus
    // stays on the list.
    c.list->grabKeyboardFocus();
    ASSERT_EQ (c.list->getSelectedRow(), 1);
    press (*window, plain (juce::KeyPress::deleteKey));
    EXPECT_EQ (box.shown, 1);
    EXPECT_EQ (host.getNumInstances(), 1);
    EXPECT_EQ (focused(), c.list);

    // Space on the remove button removes the last one; the button is disabled and the focus goes back
    // to a control (the list) rather than to nothing.
    c.remove->grabKeyboardFocus();
    press (*window, plain (juce::KeyPress::spaceKey));
    EXPECT_EQ (box.shown, 2);
    EXPECT_EQ (host.getNumInstances(), 0);
    EXPECT_TRUE (pumpMessagesUntil ([&]
                                    { return focused() == c.list; },
                                    2000));

    // Ctrl+, opens the settings; Escape closes them. Ctrl+Q asks to quit.
    press (*window, juce::KeyPress (',', juce::ModifierKeys::commandModifier, 0));
    EXPECT_TRUE (pumpMessagesUntil ([&]
                                    { return findDialog ("Settings") != nullptr; },
                                    2000));
    if (auto* dialog = findDialog ("Settings"))
    {
        press (*dialog, plain (juce::KeyPress::escapeKey));
        EXPECT_TRUE (pumpMessagesUntil ([&]
                                        { return findDialog ("Settings") == nullptr; },
                                        2000));
    }
    box.button = 1;
    press (*window, juce::KeyPress ('q', juce::ModifierKeys::commandModifier, 0));
    EXPECT_EQ (box.shown, 3);
}

// What a screen reader gets, with the Japanese table installed: every control's role, title, value,
// help and actions.
TEST_F (KeyboardTest, AccessibilityHandlersNameEveryControlInJapanese)
{
    struct Table
    {
        Table() { qm::installTranslationTable (qm::TranslationTable::japanese); }
        ~Table() { qm::installTranslationTable (qm::TranslationTable::none); }
    } table;

    auto window = showWindow (2);
    auto c = controlsOf (*window);
    const auto u8 = [] (const char* text)
    { return juce::String::fromUTF8 (text); };

    using Role = juce::AccessibilityRole;
    using Action = juce::AccessibilityActionType;
    struct Case
    {
        const char* what;
        juce::Component* component;
        Role role;
        juce::String title, value;
        std::vector<Action> actions;
    };

    auto* editor = window->getContent().getEditor();
    ASSERT_NE (editor, nullptr);
    auto* inputMeter = findChild<QMLevelMeter> (*editor, [] (QMLevelMeter& m)
                                                { return m.isInputMeter(); });
    auto* rowComponent = c.list->getComponentForRowNumber (0)->getParentComponent(); // JUCE's row around ours

    const Case cases[] = {
        { "window", window.get(), Role::window, "Quillmar", {}, {} },
        { "list", c.list, Role::list, u8 ("インスタンス一覧"), {}, {} },
        { "row", rowComponent, Role::listItem, u8 ("インスタンス #1: フルモデル, オン, 100 %"), {}, { Action::press } },
        { "input chooser", c.channelChoosers[0], Role::comboBox, u8 ("入力"), "In 1", { Action::press, Action::showMenu } },
        { "model selector", c.model, Role::comboBox, u8 ("モデル"), u8 ("フルモデル"), { Action::press, Action::showMenu } },
        { "amount knob", c.knob, Role::slider, u8 ("エフェクト量"), "100 %", {} },
        { "engage switch", c.engage, Role::toggleButton, u8 ("ボイスアイソレーション"), {}, { Action::press, Action::toggle } },
        { "About button", c.about, Role::button, u8 ("このアプリについて"), {}, { Action::press } },
        { "add button", c.add, Role::button, u8 ("インスタンスを追加"), {}, { Action::press } },
        { "remove button", c.remove, Role::button, u8 ("インスタンスを削除"), {}, { Action::press } },
        { "settings button", c.settingsButton, Role::button, u8 ("設定"), {}, { Action::press } },
        { "input meter", inputMeter, Role::progressBar, u8 ("入力レベル"), "-60.0 dB", {} },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        ASSERT_NE (k.component, nullptr);
        auto* handler = k.component->getAccessibilityHandler();
        ASSERT_NE (handler, nullptr);
        EXPECT_EQ (handler->getRole(), k.role);
        EXPECT_EQ (handler->getTitle(), k.title);

        if (k.value.isNotEmpty())
        {
            ASSERT_NE (handler->getValueInterface(), nullptr);
            EXPECT_EQ (handler->getValueInterface()->getCurrentValueAsString(), k.value);
        }

        for (auto action : k.actions)
            EXPECT_TRUE (handler->getActions().contains (action)) << (int) action;
    }

    EXPECT_EQ (c.knob->getAccessibilityHandler()->getHelp(), u8 ("矢印キー：1 %。Page Up と Page Down：10 %。Home と End：0 % と 120 %。"));

    // No focusable control without a role, a title and help (as help or, for JUCE's buttons, which
    // report their tooltip as help, as description).
    std::vector<juce::Component*> focusable;
    collectFocusable (*window, focusable);
    for (auto* component : focusable)
    {
        auto* handler = component->getAccessibilityHandler();
        ASSERT_NE (handler, nullptr) << typeid (*component).name();
        EXPECT_FALSE (handler->isIgnored()) << typeid (*component).name();
        EXPECT_TRUE (handler->getTitle().isNotEmpty()) << typeid (*component).name();
        EXPECT_TRUE (handler->getHelp().isNotEmpty() || handler->getDescription().isNotEmpty()) << handler->getTitle();
    }

    // The same in the settings dialog, whose choosers are named after their captions.
    window->showSettingsDialog();
    juce::DialogWindow* dialog = nullptr;
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return (dialog = findDialog (u8 ("設定"))) != nullptr; },
                                    5000));
    std::vector<juce::Component*> inDialog;
    collectFocusable (*dialog, inDialog);
    ASSERT_FALSE (inDialog.empty());
    for (auto* component : inDialog)
    {
        auto* handler = component->getAccessibilityHandler();
        ASSERT_NE (handler, nullptr);
        EXPECT_TRUE (handler->getTitle().isNotEmpty()) << typeid (*component).name();
        EXPECT_TRUE (handler->getHelp().isNotEmpty() || handler->getDescription().isNotEmpty()) << handler->getTitle();
    }
    EXPECT_EQ (inDialog.front()->getAccessibilityHandler()->getTitle(), u8 ("デバイス"));
    dialog->exitModalState (0);
    pumpMessagesUntil ([&]
                       { return findDialog (u8 ("設定")) == nullptr; },
                       5000);
}

TEST (TitleBar, LeavesTheWindowNameOut)
{
    QMLookAndFeel lookAndFeel (15.0f, 15.0f);
    juce::DocumentWindow window ("Quillmar", qm::palette::background, 0, false);
    juce::Image bar (juce::Image::RGB, 300, 32, true);
    juce::Graphics g (bar);
    lookAndFeel.drawDocumentWindowTitleBar (window, g, 300, 32, 0, 300, nullptr, true);

    // Only the bar's shade and the line along its bottom: no text.
    const auto shade = qm::palette::background.darker (0.45f);
    for (int y = 0; y < 31; ++y)
        for (int x = 0; x < 300; ++x)
            ASSERT_EQ (bar.getPixelAt (x, y), shade) << x << ", " << y;
}

#if JUCE_LINUX
// Linux has no native message box: JUCE draws the quit box itself, and it must work by keyboard too.
TEST_F (KeyboardTest, QuitBoxByKeyboard)
{
    auto window = showWindow (1);
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return focused() == &window->getContent().getInstanceList(); },
                                    5000));

    press (*window, juce::KeyPress ('q', juce::ModifierKeys::commandModifier, 0));
    juce::AlertWindow* box = nullptr;
    const auto findBox = [&]
    {
        box = nullptr;
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                if (alert->isShowing())
                    box = alert;
        return box != nullptr;
    };
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return findBox() && box->isParentOf (focused()); },
                                    5000));
    EXPECT_TRUE (window->isQuitDialogShowing());

    // A button of the box has the focus, with its ring; Tab reaches the other one.
    auto* first = dynamic_cast<juce::Button*> (focused());
    ASSERT_NE (first, nullptr);
    EXPECT_TRUE (pumpMessagesUntil ([&]
                                    { return first->hasFocusOutline(); },
                                    2000));
    first->moveKeyboardFocusToSibling (true);
    auto* second = dynamic_cast<juce::Button*> (focused());
    ASSERT_NE (second, nullptr);
    EXPECT_NE (first, second);
    EXPECT_EQ (first->getButtonText() + "|" + second->getButtonText(), "Quit|Cancel");

    // Escape cancels: the box goes, nothing quits.
    press (*box, juce::KeyPress (juce::KeyPress::escapeKey));
    EXPECT_TRUE (pumpMessagesUntil ([&]
                                    { return ! findBox() && ! window->isQuitDialogShowing(); },
                                    5000));
}
#endif

// A click on a row selects it and leaves the keyboard focus with the list; a click on a row's chooser
// opens it without taking the focus either (no ring inside the row's selection).
TEST_F (KeyboardTest, ClicksOnARowLeaveTheFocusWithTheList)
{
    juce::ChildProcess probe;
    if (! probe.start ("xdotool version") || ! probe.waitForProcessToFinish (5000) || probe.getExitCode() != 0)
        GTEST_SKIP() << "xdotool is not installed";

    auto window = showWindow (2);
    auto c = controlsOf (*window);
    c.knob->grabKeyboardFocus();
    ASSERT_EQ (focused(), c.knob);

    const auto click = [&] (juce::Component& target, juce::Point<int> where)
    {
        const auto p = window->getLocalPoint (&target, where);
        juce::ChildProcess xdotool;
        ASSERT_TRUE (xdotool.start (juce::StringArray { "xdotool", "mousemove", "--window", juce::String ((juce::pointer_sized_uint) window->getWindowHandle()), juce::String (p.x), juce::String (p.y), "click", "1" }));
        ASSERT_TRUE (xdotool.waitForProcessToFinish (10000));
    };

    auto* secondRow = c.list->getComponentForRowNumber (1);
    click (*secondRow, { 60, 10 });
    EXPECT_TRUE (pumpMessagesUntil ([&]
                                    { return window->getContent().getEditorRow() == 1 && focused() == c.list; },
                                    5000));

    c = controlsOf (*window); // the selection made a new editor: the old knob is gone
    c.knob->grabKeyboardFocus();
    click (*c.channelChoosers[0], { 20, 10 });
    EXPECT_TRUE (pumpMessagesUntil ([&]
                                    { return c.channelChoosers[0]->isPopupActive(); },
                                    5000));
    EXPECT_EQ (focused(), c.list);
    EXPECT_EQ (window->getContent().getEditorRow(), 1); // opening a chooser selects nothing
    juce::PopupMenu::dismissAllActiveMenus();
    pumpMessagesUntil ([&]
                       { return ! c.channelChoosers[0]->isPopupActive(); },
                       2000);
}
