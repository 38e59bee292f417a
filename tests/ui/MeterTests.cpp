#include "QMLevelMeter.h"
#include "QMPalette.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using qm::test::near;

namespace
{
struct MeterFixture : ::testing::Test
{
    std::unique_ptr<QMAudioProcessor> processor = qm::test::makeProcessor();
    QMLevelMeter input { *processor, true };
    QMLevelMeter output { *processor, false };

    MeterFixture()
    {
        input.setSize (54, 296);
        output.setSize (54, 296);
    }

    void tick (float peak, int times = 1)
    {
        processor->inputPeak = peak;
        processor->outputPeak = peak;
        for (int i = 0; i < times; ++i)
        {
            input.timerCallback();
            output.timerCallback();
        }
    }

    // The bar of a 54 x 296 meter: top 4, height 269.
    static float y (float db) { return QMLevelMeter::dbToMeterY (db, 4.0f, 269.0f); }
};
} // namespace

TEST (MeterScale, DecibelToY)
{
    const float h = 100.0f;
    EXPECT_FLOAT_EQ (QMLevelMeter::dbToMeterY (0.0f, 4.0f, h), 4.0f);
    EXPECT_FLOAT_EQ (QMLevelMeter::dbToMeterY (-60.0f, 4.0f, h), 104.0f);
    EXPECT_NEAR (QMLevelMeter::dbToMeterY (-18.0f, 0.0f, h), 50.0f, 1.0e-3);
    EXPECT_NEAR (QMLevelMeter::dbToMeterY (-6.0f, 0.0f, h), 21.7f, 0.05);
    EXPECT_NEAR (QMLevelMeter::dbToMeterY (-30.0f, 0.0f, h), 69.0f, 0.05);
    // Out-of-range levels stay on the bar.
    EXPECT_FLOAT_EQ (QMLevelMeter::dbToMeterY (6.0f, 4.0f, h), 4.0f);
    EXPECT_FLOAT_EQ (QMLevelMeter::dbToMeterY (-90.0f, 4.0f, h), 104.0f);
}

TEST_F (MeterFixture, PeakReadingAndInstantAttack)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        float peak, db;
    } cases[] = { { 1.0f, 0.0f }, { 4.0f, 0.0f }, { 0.5f, -6.0206f }, { 0.001f, -60.0f }, { 1.0e-5f, -60.0f }, { 0.0f, -60.0f }, { -0.5f, -60.0f }, { nan, -60.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.peak);
        QMLevelMeter meter (*processor, true);
        processor->inputPeak = c.peak;
        meter.timerCallback();
        EXPECT_NEAR (meter.getLevel(), c.db, 1.0e-3);
        EXPECT_NEAR (meter.getPeakHold(), c.db, 1.0e-3);
    }
}

TEST_F (MeterFixture, FallsFromFullScaleInNinetySixTicksWithAHoldOfFortyEight)
{
    tick (1.0f);
    EXPECT_EQ (input.getLevel(), 0.0f);
    EXPECT_EQ (input.getPeakHold(), 0.0f);
    EXPECT_EQ (input.getHoldTicks(), 48);

    for (int n = 1; n <= 120; ++n)
    {
        SCOPED_TRACE (n);
        tick (0.0f);

        EXPECT_FLOAT_EQ (input.getLevel(), juce::jmax (-60.0f, -0.625f * (float) n));

        if (n <= 48)
        {
            // The marker holds while its counter runs down.
            EXPECT_EQ (input.getPeakHold(), 0.0f);
            EXPECT_EQ (input.getHoldTicks(), 48 - n);
        }
        else if (n <= 116)
        {
            EXPECT_FLOAT_EQ (input.getPeakHold(), -0.875f * (float) (n - 48));
        }
        else
        {
            // Down to the bar at the floor, never below it.
            EXPECT_EQ (input.getPeakHold(), -60.0f);
        }
    }

    EXPECT_EQ (output.getLevel(), input.getLevel());
}

TEST_F (MeterFixture, MarkerNeverFallsBelowTheBar)
{
    tick (1.0f);
    tick (0.1f, 100); // -20 dB holds the bar up
    EXPECT_NEAR (input.getLevel(), -20.0f, 1.0e-4);
    EXPECT_NEAR (input.getPeakHold(), -20.0f, 1.0e-4);

    // A new, lower peak while the marker falls does not restart the hold.
    tick (1.0f);
    tick (0.0f, 60);
    const auto before = input.getPeakHold();
    tick (0.05f); // about -26 dB, below the falling marker
    EXPECT_FLOAT_EQ (input.getPeakHold(), before - 0.875f);
}

TEST_F (MeterFixture, ZoneColoursAndBlends)
{
    using namespace qm::palette;
    const auto barCentre = 17; // input bar x 8, width 18
    const auto outputBarCentre = 37;

    // Full scale: three zones, blended around -18 dB and -6 dB.
    tick (1.0f);
    {
        const auto image = qm::test::render (input);
        EXPECT_TRUE (near (image.getPixelAt (barCentre, 30), QMLevelMeter::highZoneColour));
        EXPECT_TRUE (near (image.getPixelAt (barCentre, 100), QMLevelMeter::middleZoneColour));
        EXPECT_TRUE (near (image.getPixelAt (barCentre, 200), QMLevelMeter::lowZoneColour));

        for (const auto& [db, upper, lower] : { std::tuple { -6.0f, QMLevelMeter::highZoneColour, QMLevelMeter::middleZoneColour },
                                                std::tuple { -18.0f, QMLevelMeter::middleZoneColour, QMLevelMeter::lowZoneColour } })
        {
            SCOPED_TRACE (db);
            // Halfway through the 20-pixel blend the colour is the mean of both zones.
            const auto row = (int) std::floor (y (db));
            const auto blendAtRow = upper.interpolatedWith (lower, ((float) row + 0.5f - (y (db) - 10.0f)) / 20.0f);
            EXPECT_TRUE (near (image.getPixelAt (barCentre, row), blendAtRow, 6));
            EXPECT_TRUE (near (image.getPixelAt (barCentre, (int) y (db) - 12), upper));
            EXPECT_TRUE (near (image.getPixelAt (barCentre, (int) y (db) + 12), lower));
        }

        // The marker at the top is the high zone's colour, brightened.
        EXPECT_TRUE (near (image.getPixelAt (barCentre, 4), QMLevelMeter::highZoneColour.brighter (0.35f)));

        // Mirror image: the output bar is on the right, where the input meter has its scale.
        const auto outputImage = qm::test::render (output);
        EXPECT_TRUE (near (outputImage.getPixelAt (outputBarCentre, 100), QMLevelMeter::middleZoneColour));
        EXPECT_FALSE (near (outputImage.getPixelAt (barCentre, 100), QMLevelMeter::middleZoneColour, 40));
        EXPECT_FALSE (near (image.getPixelAt (outputBarCentre, 100), QMLevelMeter::middleZoneColour, 40));
    }

    // Half scale (-6.02 dB): low and middle zones, and the start of the blend just below -6 dB.
    tick (0.0f, 200);
    tick (0.5f);
    {
        const auto image = qm::test::render (input);
        const auto boundary = y (-6.0f);
        EXPECT_TRUE (near (image.getPixelAt (barCentre, (int) boundary - 3), background));
        const auto justBelow = image.getPixelAt (barCentre, (int) boundary + 2);
        EXPECT_GT (justBelow.getRed(), QMLevelMeter::middleZoneColour.getRed() + 20);
        EXPECT_LT (justBelow.getGreen(), QMLevelMeter::middleZoneColour.getGreen() - 20);
        EXPECT_TRUE (near (image.getPixelAt (barCentre, 100), QMLevelMeter::middleZoneColour));
        EXPECT_TRUE (near (image.getPixelAt (barCentre, 200), QMLevelMeter::lowZoneColour));
    }

    // Silence: an empty well; the marker, down at the floor, is not drawn (no line at the bottom).
    tick (0.0f, 200);
    ASSERT_EQ (input.getPeakHold(), QMLevelMeter::minimumDb);
    {
        const auto image = qm::test::render (input);
        for (int row = 8; row < 272; row += 1) // 272 is the well's outline
            ASSERT_TRUE (near (image.getPixelAt (barCentre, row), background)) << row;
        EXPECT_FALSE (near (image.getPixelAt (barCentre, 273), QMLevelMeter::lowZoneColour.brighter (0.35f), 60));
    }
}
