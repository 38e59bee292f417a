/*
 * Draws one entry of an instance list and passes the user's clicks and channel choices to
 * callbacks. The list's model pushes data in through show, while a 100 ms timer polls the
 * processor for levels and warning states, and paint draws from both. The processor is looked up
 * by row index at each use and not kept, so rowIndex decides which instance every poll, status
 * line and summary refers to. Choosers use item IDs that are one above the channel index, and show
 * and channelsChanged convert in opposite directions.
 */
#include "QMInstanceRow.h"

#include "QMAudioProcessor.h"
#include "QMJuceCompat.h"
#include "QMPalette.h"

#include <cmath>

namespace
{
// The bottom of the meter scale. meterFillWidth and the initial levels in the header spell out the
// same 60, so they have to change together with this.
constexpr float floorDb = -60.0f;
constexpr float fallPerTickDb = 1.5f;

// Converts a linear peak to dB within floorDb to 0: 1.0 gives 0 dB, 0.5 about -6 dB, and anything
// above 1.0 stays at 0 dB.
float peakToDb (float peak)
{
    // NaN fails peak > 0 and reads as silence.
    if (! (peak > 0.0f))
        return floorDb;

    return juce::jmin (juce::jmax (20.0f * std::log10 (peak), floorDb), 0.0f);
}

// A rise shows at once, while a fall takes 1.5 dB per tick and stops at the target. At ten ticks a
// second, a full bar needs 40 ticks (4 s) to sink from 0 to -60 dB after the sound stops.
float followLevel (float current, float target)
{
    return current < target ? target : juce::jmax (current - fallPerTickDb, target);
}

/** The words and figures of the status line. */
struct Status
{
    juce::String model, onOff;
    int percent = 0;
    bool bypassed = false;
};

// Both the painted status line and the screen reader text are built from this, so they use the
// same words and rounding.
Status readStatus (QMAudioProcessor& processor)
{
    auto& amount = processor.getAmountParam();
    Status status;
    // The cast calls getValue through the JUCE base class, where it is public. The normalised
    // value is limited to 0..1 before the parameter's own range is applied; a converted value of
    // 0.5 then reads as 50.
    status.percent = juce::roundToInt (amount.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, static_cast<juce::AudioProcessorParameter&> (amount).getValue())) * 100.0f);
    status.bypassed = processor.isBypassed();
    status.model = juce::translate (pse::getModelName (processor.getCurrentModel()));
    status.onOff = juce::translate (status.bypassed ? "Off" : "On");
    return status;
}

void fillChooser (juce::ComboBox& box, const juce::StringArray& names)
{
    box.clear (juce::dontSendNotification);

    // JUCE reserves ID 0 for "nothing selected", hence i + 1. Unnamed channels are skipped without
    // renumbering the rest: the names "A", "", "C" get the IDs 1 and 3, so an ID minus one is
    // still the device channel.
    for (int i = 0; i < names.size(); ++i)
        if (names[i].isNotEmpty())
            box.addItem (names[i], i + 1);
}
} // namespace

QMInstanceRow::QMInstanceRow (ProcessorLookup findProcessor)
    : processorAt (std::move (findProcessor))
{
    // A click on the row or on a chooser leaves the keyboard focus with the list (its arrow keys move
    // the selection), so that no focus ring appears inside the row's own selection; the choosers open
    // on a click all the same, and Tab reaches them.
    setMouseClickGrabsKeyboardFocus (false);

    for (auto* box : { &inputChooser, &outputChooser })
    {
        box->setTakesFocusOnClick (false);
        // Clicks on the chooser and its child components also arrive in this row's mouseDown,
        // which tells them apart by eventComponent.
        box->addMouseListener (this, true);
        box->setLookAndFeel (&lookAndFeel);
        box->onChange = [this]
        { channelsChanged(); };
        addAndMakeVisible (*box);
    }

    inputChooser.setTextWhenNothingSelected (juce::translate ("Input"));
    outputChooser.setTextWhenNothingSelected (juce::translate ("Output"));
    inputChooser.setTitle (juce::translate ("Input"));
    outputChooser.setTitle (juce::translate ("Output"));
    inputChooser.setHelpText (juce::translate ("The device channel this instance reads."));
    outputChooser.setHelpText (juce::translate ("The device channel this instance writes."));

    startTimer (100);
}

QMInstanceRow::~QMInstanceRow()
{
    stopTimer();
    inputChooser.removeMouseListener (this);
    outputChooser.removeMouseListener (this);
    inputChooser.setLookAndFeel (nullptr);
    outputChooser.setLookAndFeel (nullptr);
}

// Null when there is no lookup function or when the lookup finds no instance at rowIndex; callers
// have to check on every call.
QMAudioProcessor* QMInstanceRow::getProcessor() const
{
    return processorAt ? processorAt (rowIndex) : nullptr;
}

void QMInstanceRow::show (const Data& data)
{
    // Compared before rowIndex is overwritten below. A refresh of the same row keeps its meters
    // and warnings running.
    const bool rowChanged = data.row != rowIndex;

    if (rowChanged)
    {
        // These values belong to the previous row's processor; kept, its level would slowly sink
        // on the new row's meter.
        inputLevelDb = outputLevelDb = floorDb;
        behindShown = false;
        behindTicks = 0;
        lastDroppedCount = 0;
    }

    rowIndex = data.row;

    // Without notifications: refilling reports no choice.
    fillChooser (inputChooser, data.inputNames);
    fillChooser (outputChooser, data.outputNames);

    // A row past the last instance has nothing to choose: Tab and screen readers pass it by.
    setAccessible (data.hasInstance);
    inputChooser.setWantsKeyboardFocus (data.hasInstance);
    outputChooser.setWantsKeyboardFocus (data.hasInstance);

    if (data.hasInstance)
    {
        // If the device has no named channel at this index, no item carries the ID and the chooser
        // reads back as 0, which channelsChanged ignores.
        inputChooser.setSelectedId (data.inputChannel + 1, juce::dontSendNotification);
        outputChooser.setSelectedId (data.outputChannel + 1, juce::dontSendNotification);
        inputChooser.setTooltip (inputChooser.getText());
        outputChooser.setTooltip (outputChooser.getText());
    }

    // Needs the new rowIndex, as getProcessor looks up by it. Starting from the processor's
    // present count keeps frames dropped before this row showed it from counting as new at the
    // next tick.
    if (rowChanged)
        if (auto* processor = getProcessor())
            lastDroppedCount = processor->getDroppedFrameCount();

    selected = data.selected;
    repaint();
}

void QMInstanceRow::channelsChanged()
{
    // Read the choice first: whoever hears of it may refresh this row, which refills the choosers.
    const auto row = rowIndex;
    const auto inputId = inputChooser.getSelectedId();
    const auto outputId = outputChooser.getSelectedId();

    // An ID of 0 means that a chooser has no valid selection. Both channels are reported together,
    // so nothing is sent until both are known; IDs 3 and 1 are reported as channels 2 and 0.
    if (inputId <= 0 || outputId <= 0)
        return;

    if (onChannelsChosen)
        onChannelsChosen (row, inputId - 1, outputId - 1);
}

void QMInstanceRow::mouseDown (const juce::MouseEvent& event)
{
    // Runs for clicks on the choosers too, before the early return, so that the arrow keys keep
    // moving the list's selection.
    if (auto* list = findParentComponentOfClass<juce::ListBox>())
        list->grabKeyboardFocus();

    // A click on a chooser only opens it: the channel change selects the instance.
    if (event.eventComponent != this)
        return;

    if (! event.mods.isRightButtonDown())
    {
        if (onClick)
            onClick (rowIndex);
    }
    else if (onContextMenu)
    {
        onContextMenu (rowIndex, localPointToGlobal (event.getPosition()));
    }
}

void QMInstanceRow::timerCallback()
{
    if (auto* processor = getProcessor())
    {
        // Relaxed loads are enough, as each peak is used only for display and no other data
        // depends on its order.
        inputLevelDb = followLevel (inputLevelDb, peakToDb (processor->inputPeak.load (std::memory_order_relaxed)));
        outputLevelDb = followLevel (outputLevelDb, peakToDb (processor->outputPeak.load (std::memory_order_relaxed)));

        // Read once, so that the count compared is also the one stored. Only an increase since the
        // last tick raises the warning; a smaller count just becomes the new baseline.
        const auto dropped = processor->getDroppedFrameCount();

        if (dropped > lastDroppedCount)
            droppedTicks = warningTicks;
        else if (droppedTicks > 0)
            --droppedTicks;

        lastDroppedCount = dropped;

        // A bypassed processor does not count as behind, but a warning already showing still runs
        // out its ticks. After the last cause the counter goes from 20 to 0 in 20 polls.
        if (! processor->isBypassed() && processor->isEngineBehind())
            behindTicks = warningTicks;
        else if (behindTicks > 0)
            --behindTicks;

        behindShown = behindTicks > 0;
    }

    repaint();
}

juce::Colour QMInstanceRow::getStatusColour() const noexcept
{
    // Dropped frames take precedence over falling behind; getAccessibleSummary tests in the same
    // order, so the spoken warning matches the colour.
    if (droppedTicks >= 1)
        return qm::palette::red;

    return behindShown ? qm::palette::amber : qm::palette::text;
}

juce::TextLayout QMInstanceRow::makeStatusLayout (float availableWidth) const
{
    juce::TextLayout layout;
    auto* processor = getProcessor();

    // The empty layout has no lines, which paint checks before drawing.
    if (processor == nullptr)
        return layout;

    const auto state = readStatus (*processor);
    const auto& model = state.model;
    const auto& onOff = state.onOff;
    const auto percent = state.percent;
    const auto bypassed = state.bypassed;

    auto build = [&] (float horizontalScale)
    {
        auto font = qm::makeFont (11.0f).withHorizontalScale (horizontalScale);
        // The dot is two bytes in UTF-8, so it needs CharPointer_UTF8; a plain char literal is
        // expected to be ASCII.
        const auto middleDot = juce::String (juce::CharPointer_UTF8 ("\xc2\xb7"));

        juce::AttributedString status;
        status.setWordWrap (juce::AttributedString::none);
        status.setJustification (juce::Justification::centredRight);
        status.append (model, font, qm::palette::text);
        status.append (middleDot, font, qm::palette::textSecondary);
        status.append (onOff, font, bypassed ? qm::palette::red : qm::palette::text);
        status.append (middleDot, font, qm::palette::textSecondary);
        status.append (juce::String (percent) + "%", font, bypassed ? qm::palette::textSecondary : qm::palette::text);
        return status;
    };

    // The huge width leaves the line unconstrained, so that getWidth gives its natural width. Text
    // 120 wide in a space of 90 is then built again at a scale of 0.75.
    layout.createLayout (build (1.0f), 1.0e6f);
    const auto naturalWidth = layout.getWidth();

    if (naturalWidth > availableWidth && naturalWidth > 0.0f)
    {
        // Squeeze instead of cutting: the whole status stays readable in a narrow list.
        layout.createLayout (build (availableWidth / naturalWidth), 1.0e6f);
    }

    return layout;
}

juce::String QMInstanceRow::describeInstance (int row, QMAudioProcessor* processor)
{
    auto text = juce::translate ("Instance") + " #" + juce::String (row + 1);

    if (processor != nullptr)
    {
        const auto status = readStatus (*processor);
        text << ": " << status.model << ", " << status.onOff << ", " << status.percent << " %";
    }

    return text;
}

juce::String QMInstanceRow::getAccessibleSummary() const
{
    auto text = describeInstance (rowIndex, getProcessor());

    // The warnings that the number shows in red or amber.
    if (droppedTicks >= 1)
        text << ", " << juce::translate ("Dropping analysis frames");
    else if (behindShown)
        text << ", " << juce::translate ("Falling behind");

    return text;
}

std::unique_ptr<juce::AccessibilityHandler> QMInstanceRow::createAccessibilityHandler()
{
    struct Handler : public juce::AccessibilityHandler
    {
        explicit Handler (QMInstanceRow& r) : juce::AccessibilityHandler (r, juce::AccessibilityRole::group), row (r) {}

        // Composed at each request, so a screen reader gets the current status and warning rather
        // than those at creation.
        juce::String getTitle() const override { return row.getAccessibleSummary(); }

        QMInstanceRow& row;
    };

    return std::make_unique<Handler> (*this);
}

// The whole bar takes one colour from its level, with inclusive limits: -6 dB is already red, -18
// dB yellow-green, and anything lower green.
juce::Colour QMInstanceRow::meterColour (float levelDb) noexcept
{
    if (levelDb >= -6.0f)
        return juce::Colour (0xffff1000);

    if (levelDb >= -18.0f)
        return juce::Colour (0xffc0f000);

    return qm::palette::green;
}

int QMInstanceRow::meterFillWidth (float levelDb, int areaWidth) noexcept
{
    // Maps -60..0 dB linearly to 0..1: -15 dB gives 0.75, which fills 150 of 200 pixels.
    const auto fraction = juce::jlimit (0.0f, 1.0f, (levelDb + 60.0f) / 60.0f);
    return juce::jmax (juce::roundToInt ((float) areaWidth * fraction), 0);
}

void QMInstanceRow::paintMeter (juce::Graphics& g, juce::Rectangle<int> area, float levelDb) const
{
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x8c));
    g.fillRect (area);
    g.setColour (meterColour (levelDb));
    g.fillRect (area.withWidth (meterFillWidth (levelDb, area.getWidth())));
}

void QMInstanceRow::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();

    if (selected)
    {
        const auto highlight = getLookAndFeel().findColour (juce::TextEditor::highlightColourId);
        // Scales the theme colour's own alpha, so an opaque highlight of 255 becomes 184 and an
        // already translucent one gets fainter still.
        const auto alpha = juce::jmin (255, juce::roundToInt (highlight.getAlpha() * 0.72f));
        g.fillAll (highlight.withAlpha ((juce::uint8) alpha));
    }

    g.setColour (getStatusColour());
    g.setFont (qm::makeFont (11.0f, juce::Font::bold));
    g.drawText ("#" + juce::String (rowIndex + 1), juce::Rectangle<int> (4, 2, 20, 22), juce::Justification::centredLeft, false);

    // The status starts at x = 23 and ends 4 pixels before the right edge: a row 200 wide leaves
    // 173 for it.
    const auto statusWidth = (float) juce::jmax (w - 27, 0);
    const auto status = makeStatusLayout (statusWidth);

    if (status.getNumLines() > 0)
        status.draw (g, { 23.0f, 2.0f, statusWidth, 22.0f });

    g.setColour (qm::palette::textSecondary);
    g.setFont (qm::makeFont (9.5f, juce::Font::bold));
    g.drawText (juce::translate ("In"), inLabelArea, juce::Justification::centredLeft, true);
    g.drawText (juce::translate ("Out"), outLabelArea, juce::Justification::centredLeft, true);

    paintMeter (g, inMeterArea, inputLevelDb);
    paintMeter (g, outMeterArea, outputLevelDb);

    if (w > 0)
    {
        g.setColour (qm::palette::textSecondary.withAlpha ((juce::uint8) 0x73));
        g.fillRect (0, h - 1, w, 1);
    }
}

// Hands out the height below the 26 pixel header from top to bottom, each part taking at most what
// is left, so no size goes negative. At 200 x 100 the input chooser spans y 26 to 54, its meter 54
// to 56, the output chooser 64 to 89 and its meter 89 to 91. At a height of 60 only 4 pixels
// remain after the input part; the gap takes them and the output part gets height 0.
void QMInstanceRow::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();
    const auto a = juce::jmax (h - 26, 0);
    const auto b = juce::jmax (w - 8, 0);

    const auto lw = juce::jmin (b, 18);
    const auto ih = juce::jmin (a, 28);
    inLabelArea = { 4, 26, lw, ih };
    inputChooser.setBounds (lw + 4, 26, b - lw, ih);

    const auto m1 = juce::jmin (a - ih, 2);
    inMeterArea = { 22, 26 + ih, juce::jmax (w - 26, 0), m1 };

    auto r = a - ih - m1;
    const auto gap = juce::jmin (r, 8);
    r -= gap;
    const auto d = juce::jmin (r, 25);

    const auto y = 26 + ih + m1 + gap;
    outLabelArea = { 4, y, lw, d };
    outputChooser.setBounds (lw + 4, y, b - lw, d);
    outMeterArea = { 22, y + d, juce::jmax (w - 26, 0), juce::jmin (r - d, 2) };
}
