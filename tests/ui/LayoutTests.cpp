/*
 * Compares the rectangles computed by the qm::layout functions with tables of expected numbers,
 * from ordinary sizes down to ones too small for the content. The editors and the about window are
 * then built for real, and their children's bounds are compared with rows of the same tables,
 * which shows that the components use those layouts. The meter columns are checked as numbers
 * alone. A change to a layout rule therefore means working out the affected rows again.
 */
#include "QMAboutWindow.h"
#include "QMAudioProcessorEditor.h"
#include "QMEditor.h"
#include "QMLayout.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

using R = juce::Rectangle<int>;

namespace
{
// Rows are filled by position, so the order of these fields must match the order of the values in
// the table.
struct EditorCase
{
    int w, h;
    R inputLabel, outputLabel, logo, modelSelector, inputMeter, outputMeter, amountKnob, engageSwitch, aboutButton;
};

// Expected values worked out by hand from the layout rules; the small size drives several widths and
// heights negative (setBounds clamps them to 0, the positions keep their formulas).
const EditorCase editorCases[] = {
    { 420, 380, { 1, 10, 88, 14 }, { 331, 10, 88, 14 }, { 28, 10, 364, 55 }, { 150, 68, 120, 26 }, { 28, 28, 54, 296 }, { 338, 28, 54, 296 }, { 102, 98, 216, 216 }, { 95, 338, 230, 30 }, { 390, 350, 20, 20 } },
    { 700, 600, { 1, 10, 88, 14 }, { 611, 10, 88, 14 }, { 28, 10, 644, 55 }, { 290, 68, 120, 26 }, { 28, 28, 54, 516 }, { 618, 28, 54, 516 }, { 240, 206, 220, 220 }, { 235, 558, 230, 30 }, { 670, 570, 20, 20 } },
    { 101, 77, { 1, 10, 88, 11 }, { 66, 10, 88, 11 }, { 28, 10, 45, 55 }, { -9, 68, 120, 26 }, { 28, 21, 45, 0 }, { 73, 21, 0, 0 }, { 84, 62, -22, -22 }, { -64, 35, 230, 30 }, { 71, 47, 20, 20 } },
    { 40, 30, { 1, 10, 88, 0 }, { 21, 10, 88, 0 }, { 28, 10, -16, 55 }, { -40, 68, 120, 26 }, { 28, 10, 0, 0 }, { 28, 10, 0, 0 }, { 39, 51, -22, -22 }, { -87, 0, 230, 30 }, { 10, 0, 20, 20 } },
};

// Gives the bounds a component reports after setBounds (r): the knob's { 84, 62, -22, -22 }
// becomes { 84, 62, 0, 0 }.
R clamped (R r) { return r.withWidth (juce::jmax (0, r.getWidth())).withHeight (juce::jmax (0, r.getHeight())); }

// Returns matches in child order, still owned by the parent. Callers that expect a single match
// use at (0), which throws when there is none instead of reading past the end.
template <typename T>
std::vector<T*> childrenOfType (juce::Component& parent)
{
    std::vector<T*> found;
    for (auto* child : parent.getChildren())
        if (auto* c = dynamic_cast<T*> (child))
            found.push_back (c);
    return found;
}
} // namespace

TEST (Layout, EditorRectanglesAtStandardAndClampingSizes)
{
    for (const auto& c : editorCases)
    {
        SCOPED_TRACE (juce::String (c.w) + " x " + juce::String (c.h));
        // The channel labels are centred on the meter bars, not on the whole meters. At width 420
        // the input bar's centre is 28 + 8 + 18 / 2 = 45, and 45 - 88 / 2 gives x = 1; for the
        // output it is 338 + 28 + 9 = 375, giving 331.
        const auto l = qm::layout::editor (c.w, c.h);
        EXPECT_EQ (l.inputLabel, c.inputLabel);
        EXPECT_EQ (l.outputLabel, c.outputLabel);
        EXPECT_EQ (l.logo, c.logo);
        EXPECT_EQ (l.modelSelector, c.modelSelector);
        EXPECT_EQ (l.inputMeter, c.inputMeter);
        EXPECT_EQ (l.outputMeter, c.outputMeter);
        EXPECT_EQ (l.amountKnob, c.amountKnob);
        // The switch is centred in the width left between margins of 28. At 420 that is 28 + (364
        // - 230) / 2 = 95; at 40 the remaining width stops at 0, so x is 28 - 115 = -87.
        EXPECT_EQ (l.engageSwitch, c.engageSwitch);
        EXPECT_EQ (l.aboutButton, c.aboutButton);
    }
}

TEST (Layout, EditorChildrenFollowTheLayoutAndClampNegativeSizes)
{
    auto processor = qm::test::makeProcessor();
    QMEditor editor (*processor);
    EXPECT_EQ (editor.getWidth(), 420);
    EXPECT_EQ (editor.getHeight(), 380);

    for (const auto& c : { editorCases[0], editorCases[2] })
    {
        SCOPED_TRACE (juce::String (c.w) + " x " + juce::String (c.h));
        // The first size equals the one the editor already has, so that pass checks the layout
        // made at construction; the second pass makes the editor lay itself out again.
        editor.setSize (c.w, c.h);

        auto meters = childrenOfType<QMLevelMeter> (editor);
        // An ASSERT, because the loop below would pass unnoticed with no meters at all.
        ASSERT_EQ (meters.size(), 2u);
        for (auto* m : meters)
            EXPECT_EQ (m->getBounds(), clamped (m->isInputMeter() ? c.inputMeter : c.outputMeter));

        auto labels = childrenOfType<juce::Label> (editor);
        ASSERT_EQ (labels.size(), 2u);
        // Sorting by x tells the two labels apart without relying on child order; the input label
        // is the left one at both sizes.
        std::sort (labels.begin(), labels.end(), [] (auto* a, auto* b)
                   { return a->getX() < b->getX(); });
        EXPECT_EQ (labels[0]->getBounds(), clamped (c.inputLabel));
        EXPECT_EQ (labels[1]->getBounds(), clamped (c.outputLabel));

        EXPECT_EQ (childrenOfType<juce::ImageComponent> (editor).at (0)->getBounds(), clamped (c.logo));
        EXPECT_EQ (childrenOfType<juce::ComboBox> (editor).at (0)->getBounds(), clamped (c.modelSelector));
        EXPECT_EQ (childrenOfType<juce::Slider> (editor).at (0)->getBounds(), clamped (c.amountKnob));
        EXPECT_EQ (childrenOfType<QMToggleButton> (editor).at (0)->getBounds(), clamped (c.engageSwitch));
        EXPECT_EQ (childrenOfType<QMButton> (editor).at (0)->getBounds(), clamped (c.aboutButton));
    }

    // The channel names are drawn over the logo.
    const auto& children = editor.getChildren();
    // JUCE paints children in list order, so a higher index means drawn later and on top.
    const auto indexOf = [&] (juce::Component* c)
    { return children.indexOf (c); };
    auto* logo = childrenOfType<juce::ImageComponent> (editor).at (0);
    for (auto* label : childrenOfType<juce::Label> (editor))
        EXPECT_GT (indexOf (label), indexOf (logo));
}

TEST (Layout, DiagnosticEditor)
{
    struct Case
    {
        int w, h;
        R display, toggle, label, slider;
    };
    // The bottom row is shared out from the left: toggle up to 90, label up to 60, slider the
    // rest. Width 420 leaves 400 inside the margins, so the slider gets 250; width 150 leaves 130,
    // so the label is cut to 40 and the slider gets 0.
    const Case cases[] = {
        { 420, 380, { 10, 10, 400, 318 }, { 10, 336, 90, 34 }, { 100, 336, 60, 34 }, { 160, 336, 250, 34 } },
        { 150, 100, { 10, 10, 130, 38 }, { 10, 56, 90, 34 }, { 100, 56, 40, 34 }, { 140, 56, 0, 34 } },
        { 50, 30, { 10, 10, 30, 0 }, { 10, 10, 30, 10 }, { 40, 10, 0, 10 }, { 40, 10, 0, 10 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + " x " + juce::String (c.h));
        const auto l = qm::layout::diagnosticEditor (c.w, c.h);
        EXPECT_EQ (l.display, c.display);
        EXPECT_EQ (l.bypassToggle, c.toggle);
        EXPECT_EQ (l.amountLabel, c.label);
        EXPECT_EQ (l.amountSlider, c.slider);
    }

    auto processor = qm::test::makeProcessor();
    QMAudioProcessorEditor editor (*processor);
    // The first table row must keep the editor's own starting size, as the checks below reuse it.
    EXPECT_EQ (editor.getBounds(), R (0, 0, 420, 380));
    EXPECT_EQ (childrenOfType<QMGainMaskDisplay> (editor).at (0)->getBounds(), cases[0].display);
    EXPECT_EQ (childrenOfType<juce::ToggleButton> (editor).at (0)->getBounds(), cases[0].toggle);
    EXPECT_EQ (childrenOfType<juce::Label> (editor).at (0)->getBounds(), cases[0].label);
    EXPECT_EQ (childrenOfType<juce::Slider> (editor).at (0)->getBounds(), cases[0].slider);
}

TEST (Layout, AboutWindow)
{
    struct Case
    {
        int w, h;
        R title, version, company, link, close;
    };
    // The texts take 34, 22, 22 and 22 pixels from the top until the space runs out. At height 100
    // the button starts at 54 and a gap of 14 is kept above it, so the texts end at 40 and the
    // title gets 40 - 18 = 22.
    const Case cases[] = {
        { 380, 300, { 24, 18, 332, 34 }, { 24, 52, 332, 22 }, { 24, 74, 332, 22 }, { 24, 96, 332, 22 }, { 156, 254, 68, 28 } },
        // Only 22 pixels left above the gap: the title takes them all.
        { 380, 100, { 24, 18, 332, 22 }, { 24, 40, 332, 0 }, { 24, 40, 332, 0 }, { 24, 40, 332, 0 }, { 156, 54, 68, 28 } },
        // The button strip is lower than the button: it is centred over it, partly outside.
        { 100, 60, { 24, 18, 52, 0 }, { 24, 18, 52, 0 }, { 24, 18, 52, 0 }, { 24, 18, 52, 0 }, { 16, 16, 68, 28 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + " x " + juce::String (c.h));
        const auto l = qm::layout::about (c.w, c.h);
        EXPECT_EQ (l.title, c.title);
        EXPECT_EQ (l.version, c.version);
        EXPECT_EQ (l.company, c.company);
        EXPECT_EQ (l.link, c.link);
        EXPECT_EQ (l.closeButton, c.close);
    }

    // The window sets its own size, which must equal the first row for the child checks to hold.
    QMAboutWindow about;
    EXPECT_EQ (about.getBounds(), R (0, 0, 380, 300));
    EXPECT_EQ (childrenOfType<QMButton> (about).at (0)->getBounds(), cases[0].close);
    EXPECT_EQ (childrenOfType<juce::HyperlinkButton> (about).at (0)->getBounds(), cases[0].link);
}

TEST (Layout, MeterColumns)
{
    struct Case
    {
        int w, h;
        bool isInput;
        int barX, barWidth, barHeight;
        R scale, caption;
    };
    // The bar height is the meter height less 27, but not below 0: 296 gives 269 and 10 gives 0.
    // The scale width is the meter width less 34, at most 20 here. The caption is centred on the
    // bar and may stick out: 8 + 18 / 2 - 38 / 2 = -2.
    const Case cases[] = {
        // The editor's meters: 54 x 296.
        { 54, 296, true, 8, 18, 269, { 30, 4, 20, 269 }, { -2, 277, 38, 14 } },
        { 54, 296, false, 28, 18, 269, { 4, 4, 20, 269 }, { 18, 277, 38, 14 } },
        // 34 pixels or narrower leave no room for the scale.
        { 34, 100, true, 8, 18, 73, { 30, 4, 0, 73 }, { -2, 81, 38, 14 } },
        { 20, 100, false, 0, 12, 73, { 4, 4, 0, 73 }, { -13, 81, 38, 14 } },
        // Too low for the caption strip and its gap: no bar.
        { 54, 10, true, 8, 18, 0, { 30, 4, 20, 0 }, { -2, 4, 38, 14 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + " x " + juce::String (c.h) + (c.isInput ? " input" : " output"));
        const auto l = qm::layout::meter (c.w, c.h, c.isInput);
        EXPECT_EQ (l.barX, c.barX);
        EXPECT_EQ (l.barWidth, c.barWidth);
        // The top is the same in all cases, even when the bar has no height, so it has no column
        // in the table.
        EXPECT_EQ (l.barTop, 4);
        EXPECT_EQ (l.barHeight, c.barHeight);
        EXPECT_EQ (l.scale, c.scale);
        EXPECT_EQ (l.caption, c.caption);
    }
}
