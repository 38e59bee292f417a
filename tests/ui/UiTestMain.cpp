#include "ScreenshotChild.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstring>

int main (int argc, char** argv)
{
    // The screenshot test runs this executable again under its private X server (see ScreenshotTests).
    if (argc >= 3 && std::strcmp (argv[1], qm::test::screenshotChildFlag) == 0)
        return qm::test::runScreenshotChild (argv[2]);

    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
