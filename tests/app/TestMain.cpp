#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

int runSaveLoop (const juce::String& path); // FaultTests.cpp

namespace
{
// The device watch's timer and the devices' change messages reach the host through messages that other
// threads post. Where those never arrive (Wine without a graphics driver creates no window, so JUCE's
// message queue has none to post to), every host test would time out on its own; one look first.
// Message thread.
bool messagesFromOtherThreadsArrive()
{
    auto arrived = std::make_shared<std::atomic<bool>> (false);
    std::thread poster ([arrived]
                        { juce::MessageManager::callAsync ([arrived]
                                                           { arrived->store (true); }); });
    poster.join();

    for (int i = 0; i < 1000 && ! arrived->load(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    return arrived->load();
}
} // namespace

// The host needs a message thread: the test thread is it. "--save-loop FILE" runs the child side of the
// SIGKILL test instead of the tests.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    if (argc == 3 && juce::String (argv[1]) == "--save-loop")
        return runSaveLoop (argv[2]);

    if (! messagesFromOtherThreadsArrive())
    {
        std::fprintf (stderr, "A message posted from another thread never reached the message thread: timers and "
                              "device changes cannot work here (under Wine, is a graphics driver set?)\n");
        return 1;
    }

    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
