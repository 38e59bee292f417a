#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

int runSaveLoop (const juce::String& path); // FaultTests.cpp

// The host needs a message thread: the test thread is it. "--save-loop FILE" runs the child side of the
// SIGKILL test instead of the tests.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    if (argc == 3 && juce::String (argv[1]) == "--save-loop")
        return runSaveLoop (argv[2]);

    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
