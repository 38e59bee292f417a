// The main window by keyboard and for screen readers: where the focus starts, the Tab order, what each
// key does, the focus ring, and what the accessibility handlers report. Runs under an X server.

#include "HostTestSupport.h"
#include "QMButtons.h"
#include "QMInstanceRow.h"
#include "QMLookAndFeel.h"
#include "QMPalette.h"
#include "QMStandaloneWindow.h"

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
        auto host = makeHost (settings.get());
        while (host->getNumInstances() < instances)
            host->addInstance (host->getNumInstances(), host->getNumInstances(), nullptr, 0);

        auto window = std::make_unique<QMStandaloneWindow> (qm::palette::background, std::move (host), settings.get(), false);
        window->setTopLeftPosition (20, 20);
        window->setVisible (true);
        window->toFront (true);
        pumpMessagesUntil ([&] { return window->isActiveWindow(); }, 5000);
        return window;
    }

    DefaultLookAndFeel lookAndFeel;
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
        pumpMessages (60); // the ring follows the focus asynchronously

        const auto bounds = window->getLocalArea (control, control->getLocalBounds());
        // A row's worth of the list is enough to show its ring.
        const auto shown = (control == &content.getInstanceList() ? bounds.withHeight (110) : bounds).expanded (6).getIntersection (window->getLocalBounds());
        tiles.push_back (window->createComponentSnapshot (shown, true, 1.0f));

        // The ring: accent pixels just outside the control's left edge, a little way down.
        const auto& tile = tiles.back();
        const auto y = juce::jmin (tile.getHeight() / 2, 50);
        bool ringed = false;
        for (int x = 0; x < 10 && ! ringed; ++x)
        {
            const auto p = tile.getPixelAt (x, y);
            const auto a = qm::palette::accent;
            ringed = std::abs (p.getRed() - a.getRed()) < 24 && std::abs (p.getGreen() - a.getGreen()) < 24 && std::abs (p.getBlue() - a.getBlue()) < 24;
        }
        EXPECT_TRUE (ringed) << name << " shows no ring in the accent colour";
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
