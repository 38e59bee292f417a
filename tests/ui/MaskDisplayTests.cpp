/*
 * Tests the gain mask display by calling its timer callback by hand, then reading back its values
 * or the pixels of a rendered image. Audio goes in through the processor, a tick makes the display
 * take it up, and rendering shows the state after that tick. A change to the processor therefore
 * needs a tick before it is checked. Positions are computed for a 540 x 270 display.
 */
#include "QMGainMaskDisplay.h"
#include "QMPalette.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using qm::test::near;

namespace
{
struct MaskDisplayFixture : ::testing::Test
{
    // Declared before the display, which is constructed from a reference to it. Members are
    // destroyed in reverse order, so the processor also outlives the display.
    std::unique_ptr<QMAudioProcessor> processor = qm::test::makeProcessor();
    QMGainMaskDisplay display { *processor };

    MaskDisplayFixture() { display.setSize (540, 270); } // the 0 dB grid line at y = 30

    float topFrequency() const { return processor->getMaskBandFrequency (processor->getNumMaskBands() - 1); }
    // The width is the one set in the constructor; if one changes, so must the other, or the tests
    // look at the wrong columns.
    float xOf (float f) const { return QMGainMaskDisplay::frequencyToX (f, topFrequency(), 540.0f); }

    void feedSine (float frequency, int numSamples = 2048)
    {
        qm::test::feed (*processor, numSamples, [&] (int i)
                        { return std::sin (juce::MathConstants<float>::twoPi * frequency * (float) i / 48000.0f); });
    }

    // 2048 samples are one full transform, matching bins of 48000 / 2048 = 23.4375 Hz, so nothing
    // of an earlier sine remains in it.
    void feedSilence()
    {
        qm::test::feed (*processor, 2048, [] (int)
                        { return 0.0f; });
    }

    // The excluded area is for the legend's swatch, whose colour could be counted as part of the
    // curve.
    static int countBluePixels (const juce::Image& image, juce::Rectangle<int> excluded)
    {
        int count = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (! excluded.contains (x, y) && near (image.getPixelAt (x, y), qm::palette::blue, 40))
                    ++count;
        return count;
    }
};
} // namespace

TEST (MaskDisplayAxis, FrequencyToX)
{
    EXPECT_FLOAT_EQ (QMGainMaskDisplay::frequencyToX (50.0f, 16000.0f, 400.0f), 0.0f);
    EXPECT_FLOAT_EQ (QMGainMaskDisplay::frequencyToX (16000.0f, 16000.0f, 400.0f), 400.0f);
    // The axis is logarithmic: the geometric mean of its ends, about 894 Hz, lies in the middle.
    // Frequencies beyond the ends are held at the edges, as the next two checks show.
    EXPECT_NEAR (QMGainMaskDisplay::frequencyToX (std::sqrt (50.0f * 16000.0f), 16000.0f, 400.0f), 200.0f, 1.0e-3);
    EXPECT_FLOAT_EQ (QMGainMaskDisplay::frequencyToX (20.0f, 16000.0f, 400.0f), 0.0f);
    EXPECT_FLOAT_EQ (QMGainMaskDisplay::frequencyToX (20000.0f, 16000.0f, 400.0f), 400.0f);
}

TEST_F (MaskDisplayFixture, UntouchedBandsLieOnTheZeroDecibelLine)
{
    display.timerCallback();
    ASSERT_EQ (display.getMaskGains().size(), (size_t) processor->getNumMaskBands());

    const auto image = qm::test::render (display);
    for (const auto f : { 200.0f, 1000.0f, 5000.0f })
    {
        SCOPED_TRACE (f);
        const auto x = (int) xOf (f) + 2; // clear of the frequency grid line
        // The 1.6-pixel line is centred on y = 30: rows 29 and 30 are mostly blue.
        EXPECT_TRUE (near (image.getPixelAt (x, 29), qm::palette::blue, 60));
        EXPECT_TRUE (near (image.getPixelAt (x, 30), qm::palette::blue, 60));
        // Above the line: background; below it: the translucent fill.
        EXPECT_TRUE (near (image.getPixelAt (x, 24), qm::palette::background));
        // The fill is blue at an alpha of 51 / 255, one fifth, over the background.
        EXPECT_TRUE (near (image.getPixelAt (x, 120), qm::palette::background.interpolatedWith (qm::palette::blue, 51.0f / 255.0f), 4));
    }
}

TEST_F (MaskDisplayFixture, BypassedHidesTheMaskAndSaysSo)
{
    const juce::Rectangle<int> legendSwatch (540 - 52, 9, 10, 3);
    // A box of 80 x 16 pixels around the middle of the display, (270, 135), where the bypass text
    // appears.
    const juce::Rectangle<int> centre (270 - 40, 135 - 8, 80, 16);
    const auto inkIn = [] (const juce::Image& image, juce::Rectangle<int> area)
    {
        int count = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += near (image.getPixelAt (x, y), qm::palette::textSecondary, 60) ? 1 : 0;
        return count;
    };

    display.timerCallback();
    const auto engaged = qm::test::render (display);
    EXPECT_GT (countBluePixels (engaged, legendSwatch), 500);
    EXPECT_EQ (inkIn (engaged, centre), 0);

    processor->getBypassParam().setValueNotifyingHost (1.0f);
    // The display learns of the bypass on its tick, so rendering without this call would still
    // show the mask.
    display.timerCallback();
    EXPECT_TRUE (display.isShowingBypassed());
    const auto bypassed = qm::test::render (display);
    EXPECT_EQ (countBluePixels (bypassed, legendSwatch), 0);
    EXPECT_GT (inkIn (bypassed, centre), 10);
    // The grid stays: the 0 dB line in the outline colour.
    EXPECT_TRUE (near (bypassed.getPixelAt ((int) xOf (300.0f) + 2, 30), qm::palette::outline));
}

TEST_F (MaskDisplayFixture, SinePeaksAtItsFrequencyThenFallsFortyPercentPerTick)
{
    display.timerCallback();
    // 1000 Hz / 23.4375 Hz is 42.67, so bin 43 is the nearest to the sine fed below. It has to
    // start at the floor.
    EXPECT_EQ (display.getSpectrumDb()[43], QMGainMaskDisplay::floorDb);
    const auto silent = qm::test::render (display);

    feedSine (1000.0f, 4096);
    display.timerCallback();

    // 48 kHz assumed for an unprepared processor: bins are 23.4375 Hz apart.
    const auto& spectrum = display.getSpectrumDb();
    const auto peakBin = (int) std::distance (spectrum.begin(), std::max_element (spectrum.begin(), spectrum.end()));
    EXPECT_NEAR ((float) peakBin * 48000.0f / 2048.0f, 1000.0f, 23.4375f);
    EXPECT_NEAR (spectrum[(size_t) peakBin], 0.0f, 1.5f); // full scale, less the window's scalloping

    // Drawn: the highest point of the curve is at 1 kHz, next to the top edge (no tilt at 1 kHz).
    const auto withSine = qm::test::render (display);
    // Compares with the silent image, so grid and labels cancel out and the first differing pixel
    // from the top belongs to the spectrum. The break leaves only the inner loop; topRow ends the
    // outer one.
    int topRow = -1, topX = -1;
    for (int y = 0; y < withSine.getHeight() && topRow < 0; ++y)
        for (int x = 0; x < withSine.getWidth(); ++x)
            if (withSine.getPixelAt (x, y) != silent.getPixelAt (x, y))
            {
                topRow = y;
                topX = x;
                break;
            }
    EXPECT_LE (topRow, 4);
    EXPECT_NEAR ((float) topX, xOf (1000.0f), 4.0f);

    // Silence: each tick closes 40 % of the distance to the floor.
    auto expected = spectrum[(size_t) peakBin];
    feedSilence();
    for (int tick = 0; tick < 3; ++tick)
    {
        display.timerCallback();
        // From a peak of 0 dB the level would be at 40 %, 64 % and 78.4 % of the way to the floor
        // after the three ticks.
        expected += 0.4f * (QMGainMaskDisplay::floorDb - expected);
        EXPECT_NEAR (display.getSpectrumDb()[(size_t) peakBin], expected, 1.0e-3);
    }
}
