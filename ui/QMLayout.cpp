/*
 * Divides a component's size into rectangles by handing out space in order of priority. The bottom
 * strip is taken first, then the gap above it, and the content gets the rest; jmin caps most
 * pieces at what is still left, so those shrink to nothing instead of overlapping.
 */
#include "QMLayout.h"

namespace qm::layout
{
using juce::jmax;
using juce::jmin;
using R = juce::Rectangle<int>;

EditorLayout editor (int w, int h)
{
    EditorLayout l;
    const auto a = jmax (0, w - 56);
    const auto b = jmax (0, h - 20);

    // Engage switch centred in the bottom strip.
    const auto s = jmin (b, 34);
    const auto y0 = 10 + b - s;
    l.engageSwitch = R (28 + (a - 230) / 2, y0 + (s - 30) / 2, 230, 30);

    // Label row, then the meters over the remaining height.
    const auto r = b - s - jmin (b - s, 12);
    const auto t = jmin (r, 14);
    const auto u = jmin (r - t, 4);
    const auto m = r - t - u;
    const auto meterY = 10 + t + u;

    const auto inputWidth = jmin (a, 54);
    l.inputMeter = R (28, meterY, inputWidth, m);
    // Centred on the meter's bar, not on the meter: the label spans 1 to 89, centre 45, and the
    // bar's centre is 17 pixels into a meter at x = 28.
    l.inputLabel = R (1, 10, 88, t);

    const auto g1 = jmin (a - inputWidth, 20);
    const auto outputWidth = jmin (a - inputWidth - g1, 54);
    const auto f = a - inputWidth - g1 - outputWidth; // free width between the meters
    const auto outputX = 28 + inputWidth + g1 + f;
    l.outputMeter = R (outputX, meterY, outputWidth, m);
    l.outputLabel = R (outputX - 7, 10, 88, t);

    l.logo = R (28, 10, w - 56, 55);
    l.modelSelector = R ((w - 120) / 2, 68, 120, 26);
    l.aboutButton = R (w - 30, h - 30, 20, 20);

    const auto g2 = jmin (f, 20);
    const auto f2 = f - g2;
    // The knob is a square bounded by height, free width and 220. At 420 x 380, m is 296 and f2 is
    // 216, so k = 216 and the knob runs from x = 102 to 318, 20 pixels short of the output meter.
    const auto k = jmin (m - 22, f2, 220);
    l.amountKnob = R (28 + inputWidth + g1 + (f2 - k) / 2, meterY + 30 + (m - k) / 2, k, k);
    return l;
}

DiagnosticEditorLayout diagnosticEditor (int w, int h)
{
    DiagnosticEditorLayout l;
    const auto a = jmax (0, w - 20);
    const auto b = jmax (0, h - 20);
    const auto s = jmin (b, 34);
    const auto stripY = 10 + b - s;

    const auto toggleWidth = jmin (a, 90);
    const auto labelWidth = jmin (a - toggleWidth, 60);
    l.bypassToggle = R (10, stripY, toggleWidth, s);
    l.amountLabel = R (10 + toggleWidth, stripY, labelWidth, s);
    l.amountSlider = R (10 + toggleWidth + labelWidth, stripY, a - toggleWidth - labelWidth, s);
    l.display = R (10, 10, a, b - s - jmin (b - s, 8));
    return l;
}

AboutLayout about (int w, int h)
{
    AboutLayout l;
    const auto a = jmax (0, w - 48);
    const auto b = jmax (0, h - 36);

    const auto strip = jmin (b, 28);
    l.closeButton = R (24 + (a - 68) / 2, 18 + b - strip + (strip - 28) / 2, 68, 28);

    auto remaining = b - strip;
    remaining -= jmin (remaining, 14);

    auto y = 18;
    const auto take = [&] (int height)
    {
        // Rows must be taken from top to bottom, since each call moves y and uses up height; when
        // space runs out, the later rows get height 0.
        const auto taken = jmin (remaining, height);
        const R area (24, y, a, taken);
        y += taken;
        remaining -= taken;
        return area;
    };

    l.title = take (34);
    l.version = take (22);
    l.company = take (22);
    l.link = take (22);
    return l;
}

MeterLayout meter (int w, int h, bool isInput)
{
    MeterLayout l;
    const auto a = jmax (0, w - 8);
    const auto b = jmax (0, h - 8);

    const auto s = jmin (b, 15);
    const auto captionY = 4 + b - s;
    l.barHeight = b - s - jmin (b - s, 4);
    l.barTop = 4;

    l.barWidth = jmin (a, 18);
    const auto columnX = isInput ? 4 : 4 + a - l.barWidth;
    // The bar is moved 4 pixels towards the scale. At width 54 the input bar covers 8 to 26 and
    // its scale 30 to 50; the output side mirrors this with 28 to 46 and 4 to 24.
    l.barX = isInput ? columnX + 4 : columnX - 4;

    const auto gap = jmin (a - l.barWidth, 8);
    const auto scaleWidth = a - l.barWidth - gap;
    l.scale = R (isInput ? 4 + l.barWidth + gap : 4, 4, scaleWidth, l.barHeight);

    l.caption = R (l.barX + l.barWidth / 2 - 19, captionY, 38, 14);
    return l;
}
} // namespace qm::layout
