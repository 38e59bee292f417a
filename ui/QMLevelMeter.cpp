/*
 * Turns one side's peak into a vertical bar with instant attack, linear release and a held
 * maximum. A timer drives it on the message thread: each tick reads the processor's atomic peak,
 * updates the level, the held peak and the hold counter, then requests a repaint. Painting only
 * reads that state and converts decibels to pixels through one shared curve, so fills, blends,
 * ticks and marker line up. Screen readers are given the same level. The processor is held by
 * reference and must outlive the meter.
 */
#include "QMLevelMeter.h"

#include "QMAudioProcessor.h"
#include "QMJuceCompat.h"
#include "QMLayout.h"
#include "QMPalette.h"

#include <cmath>

const juce::Colour QMLevelMeter::lowZoneColour { 0xff3c9100 };
const juce::Colour QMLevelMeter::middleZoneColour { 0xffc0f000 };
const juce::Colour QMLevelMeter::highZoneColour { 0xffff1000 };

QMLevelMeter::QMLevelMeter (QMAudioProcessor& processorToUse, bool isInputSide)
    : processor (processorToUse),
      isInput (isInputSide)
{
    // The release and hold constants count in ticks, so this interval sets their speed: at 16 ms
    // the level falls about 39 dB per second and the 48 hold ticks last about 0.77 s.
    startTimer (16);
}

QMLevelMeter::~QMLevelMeter()
{
    stopTimer();
}

float QMLevelMeter::dbToMeterY (float db, float top, float height)
{
    // Logarithmic in the distance from the top, so that the upper range is spread out:
    // -18 dB lands at mid-height.
    constexpr float k = 4.4444447f;
    // Clamping keeps the result on the bar and the logarithm's argument at 1 or more. For -6 dB, x
    // is 0.9 and the result is ln (1.444) / ln (5.444), about 22 % of the height below the top.
    const auto x = juce::jlimit (0.0f, 1.0f, (db + 60.0f) / 60.0f);
    return top + height * std::log (1.0f + (1.0f - x) * k) / std::log (1.0f + k);
}

void QMLevelMeter::timerCallback()
{
    const auto p = (isInput ? processor.inputPeak : processor.outputPeak).load (std::memory_order_relaxed);
    // NaN fails p > 0 and reads as silence.
    const auto v = p > 0.0f ? juce::jlimit (minimumDb, 0.0f, 20.0f * std::log10 (p)) : minimumDb;

    // A louder peak is taken at once, a quieter one lets the level fall one step: from 0 dB to the
    // floor takes 60 / 0.625 = 96 ticks. As v is at least minimumDb, the level never drops below
    // it.
    level = juce::jmax (v, level - releasePerTickDb);

    // An equal peak restarts the hold too, so a steady signal keeps its marker in place.
    if (v >= peakHold)
    {
        peakHold = v;
        holdTicks = holdTicksAfterPeak;
    }
    else if (holdTicks > 0)
    {
        --holdTicks;
    }
    else
    {
        // The marker falls faster than the level (0.875 against 0.625 dB per tick) and would
        // overtake it; the maximum stops it at the top of the lit bar.
        peakHold = juce::jmax (peakHold - holdReleasePerTickDb, level);
    }

    repaint();
}

void QMLevelMeter::paint (juce::Graphics& g)
{
    using namespace qm::palette;

    const auto l = qm::layout::meter (getWidth(), getHeight(), isInput);
    const auto bx = (float) l.barX;
    const auto w = (float) l.barWidth;
    const auto top = (float) l.barTop;
    const auto h = (float) l.barHeight;
    const auto toY = [&] (float db)
    { return dbToMeterY (db, top, h); };

    // The well.
    const juce::Rectangle<int> well (l.barX - 1, l.barTop, l.barWidth + 2, l.barHeight);
    g.setColour (background);
    g.fillRect (well);
    g.setColour (outline);
    g.drawRect (well.toFloat(), 1.0f);

    // Zone fills, each lit up to the level.
    struct Zone
    {
        float lower, upper;
        juce::Colour colour;
    };
    const Zone zones[] = { { -60.0f, -18.0f, lowZoneColour }, { -18.0f, -6.0f, middleZoneColour }, { -6.0f, 0.0f, highZoneColour } };

    for (const auto& zone : zones)
    {
        // At -12 dB the low zone is filled whole, the middle one from -18 to -12 dB, and the high
        // one is skipped. A smaller y is a higher level, so y1 is the upper edge.
        if (level > zone.lower)
        {
            const auto y1 = toY (juce::jmin (level, zone.upper));
            const auto y2 = toY (zone.lower);
            g.setColour (zone.colour);
            g.fillRect (juce::Rectangle<float> (bx, y1, w, y2 - y1));
        }
    }

    // Smooth 20-pixel blends across the zone boundaries, as far as the bar is lit.
    struct Boundary
    {
        float db;
        juce::Colour upper, lower;
    };
    const Boundary boundaries[] = { { -18.0f, middleZoneColour, lowZoneColour }, { -6.0f, highZoneColour, middleZoneColour } };

    for (const auto& boundary : boundaries)
    {
        const auto y0 = toY (boundary.db);
        const auto blendTop = y0 - 10.0f;
        const auto blendBottom = y0 + 10.0f;
        // Starting no higher than the level keeps the blend from lighting the dark part of the
        // bar.
        const auto start = juce::jmax (toY (level), blendTop);

        if (blendBottom > start)
        {
            // The gradient spans the full 20 pixels, not just the lit part, so its colours stay
            // put while the level moves through it.
            g.setGradientFill (juce::ColourGradient (boundary.upper, bx, blendTop, boundary.lower, bx, blendBottom, false));
            g.fillRect (juce::Rectangle<float> (bx, start, w, blendBottom - start));
        }
    }

    // Ticks and their labels.
    g.setFont (qm::makeFont (9.0f));
    g.setColour (textSecondary);
    for (const auto tick : { -6, -18, -30, -60 })
    {
        const auto y = juce::roundToInt (toY ((float) tick));
        // Either way the 3-pixel mark stays 2 pixels clear of the bar: it starts at the bar's
        // right edge + 2 for the input and ends at its left edge - 2 for the output.
        const auto markRight = isInput ? l.barX + l.barWidth + 5 : l.barX - 2;
        g.fillRect (markRight - 3, y, 3, 1);

        // The mark reaches 1 to 2 pixels into the scale column: the text keeps clear of it.
        const auto labelTop = tick == -60 ? y - 12 : y - 6;
        auto labelBox = juce::Rectangle<int> (l.scale.getX(), labelTop, l.scale.getWidth(), 12);
        labelBox = isInput ? labelBox.withTrimmedLeft (tickLabelInset) : labelBox.withTrimmedRight (tickLabelInset);
        g.drawText (juce::String (tick),
                    labelBox,
                    isInput ? juce::Justification::centredLeft : juce::Justification::centredRight,
                    true);
    }

    // Peak-hold marker in the brightened colour of its zone; at the floor there is no peak to mark
    // (it would light the bottom of a silent meter).
    if (peakHold > minimumDb)
    {
        const auto holdY = juce::jlimit (top, top + h, toY (peakHold));
        const auto holdColour = peakHold >= -6.0f ? highZoneColour : (peakHold >= -18.0f ? middleZoneColour : lowZoneColour);
        g.setColour (holdColour.brighter (0.35f));
        g.fillRect (juce::Rectangle<float> (bx - 1.0f, holdY, w + 2.0f, 1.0f));
    }

    // Caption under the bar.
    g.setColour (textSecondary);
    g.setFont (qm::makeFont (11.0f));
    g.drawText (juce::translate (isInput ? "Input" : "Output"), l.caption, juce::Justification::centred, true);
}

juce::String QMLevelMeter::levelText (float db)
{
    return juce::String (db, 1) + " dB";
}

std::unique_ptr<juce::AccessibilityHandler> QMLevelMeter::createAccessibilityHandler()
{
    // Both setters do nothing, in line with isReadOnly, and each query reads the meter's current
    // level instead of a stored copy.
    struct Level : public juce::AccessibilityValueInterface
    {
        explicit Level (QMLevelMeter& m) : meter (m) {}

        bool isReadOnly() const override { return true; }
        double getCurrentValue() const override { return meter.getLevel(); }
        void setValue (double) override {}
        juce::String getCurrentValueAsString() const override { return levelText (meter.getLevel()); }
        void setValueAsString (const juce::String&) override {}
        AccessibleValueRange getRange() const override { return { { (double) minimumDb, 0.0 }, 0.1 }; }

        QMLevelMeter& meter;
    };

    struct Handler : public juce::AccessibilityHandler
    {
        explicit Handler (QMLevelMeter& m)
            : juce::AccessibilityHandler (m, juce::AccessibilityRole::progressBar, {}, { std::make_unique<Level> (m) }),
              meter (m)
        {
        }

        juce::String getTitle() const override { return juce::translate (meter.isInputMeter() ? "Input level" : "Output level"); }

        QMLevelMeter& meter;
    };

    return std::make_unique<Handler> (*this);
}
