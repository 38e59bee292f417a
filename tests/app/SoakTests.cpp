// Soak: a driver thread runs the host's audio callback with speech-like audio in 64-sample blocks while the
// message thread does, at random, what a user and the device layer do. Nothing may crash, race, or make
// the output non-finite or unbounded. QM_SOAK_SECONDS sets the length (default 2 s).

#include "HostTestSupport.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace qmtest;

namespace
{
// Text that atoi cannot read gives 0 and is raised to 1, as are zero and negative numbers: "abc"
// means one second, not the default two.
int soakSeconds()
{
    if (const char* text = std::getenv ("QM_SOAK_SECONDS"))
        return std::max (1, std::atoi (text));
    return 2;
}
} // namespace

TEST_F (HostTest, ConcurrencySoakWithRandomOperations)
{
    startWithSavedDevice();
    auto host = makeHost (settings.get());
    auto& dev = device (*host);

    // Four channels opened up front, so that later instances never make the device reopen under the driver.
    for (int ch = 1; ch < 4; ++ch)
        host->addInstance (ch, ch, nullptr, pse::fromStoredModel (ch % 2));
    pumpMessages();
    ASSERT_EQ (host->getNumInstances(), 4);

    std::atomic<bool> running { true };
    // Written by the driver thread alone; the message thread reads these totals after the join.
    std::atomic<long> blocks { 0 }, badSamples { 0 };
    std::atomic<float> largest { 0.0f };

    std::thread driver ([&]
                        {
                            // Eight device inputs, of which the first four get a signal; the
                            // others stay silent throughout.
                            std::vector<std::vector<float>> inputs (8, std::vector<float> (64, 0.0f));
                            double phase = 0.0;
                            long n = 0;
                            while (running.load())
                            {
                                for (int i = 0; i < 64; ++i, ++n)
                                {
                                    const double t = n / 48000.0;
                                    // The phase is summed up sample by sample, so it stays
                                    // continuous while the pitch glides between 100 and 180 Hz.
                                    // Computing it as frequency times t would make it jump.
                                    phase += 2.0 * M_PI * (140.0 + 40.0 * std::sin (2.0 * M_PI * 0.7 * t)) / 48000.0;
                                    double v = 0.0;
                                    for (int h = 1; h <= 8; ++h)
                                        v += std::sin (h * phase) / h;
                                    // Negative half-waves become zero and the rest is squared,
                                    // which gives about three bursts a second with silence between
                                    // them.
                                    const double envelope = std::pow (std::max (0.0, std::sin (2.0 * M_PI * 3.1 * t)), 2.0);
                                    // The gains are 0.25, 0.275, 0.3 and 0.325, so no two channels
                                    // carry the same samples.
                                    for (size_t ch = 0; ch < 4; ++ch)
                                        inputs[ch][(size_t) i] = (float) (0.25 * envelope * v * (1.0 + 0.1 * (double) ch));
                                }

                                const auto outputs = dev.process (inputs);
                                // A plain load here and a store after the block are enough, as no
                                // other thread writes the value.
                                float peak = largest.load();
                                for (const auto& channel : outputs)
                                {
                                    for (auto v : channel)
                                    {
                                        // Non-finite samples are counted apart because std::max
                                        // (peak, NaN) returns peak, and a NaN would leave no
                                        // trace.
                                        if (! std::isfinite (v))
                                            badSamples.fetch_add (1);
                                        else
                                            peak = std::max (peak, std::abs (v));
                                    }
                                }
                                largest.store (peak);
                                blocks.fetch_add (1);
                            } });

    // The fixed seed repeats the random numbers; how the operations fall between the audio blocks
    // still depends on timing.
    juce::Random random (20261212);
    const double rates[] = { 32000.0, 44100.0, 48000.0, 88200.0, 96000.0 };
    // Both read calls below take a bare pointer without a size, so this must stay at least as long
    // as what they write.
    std::vector<float> scratch (4096);
    int operations = 0;

    const auto end = juce::Time::getMillisecondCounterHiRes() + 1000.0 * soakSeconds();
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        // Count and processor are fetched anew in each round, since adding and removing change the
        // list and a kept pointer could belong to a removed instance.
        const int count = host->getNumInstances();
        const int index = random.nextInt (count);
        auto* processor = host->getInstanceProcessor (index);
        ASSERT_NE (processor, nullptr);

        // Draws 0 to 8, so the default branch is the ninth operation: it puts a processor back to
        // 48 kHz, the rate the driver's signal is computed for.
        switch (random.nextInt (9))
        {
            case 0:
                processor->setModel (pse::fromStoredModel (random.nextInt (2)), true);
                break;
            case 1:
                // What a device restart at another rate does to each node.
                processor->prepareToPlay (rates[random.nextInt (5)], 64);
                break;
            case 2:
                host->setInstanceBypassed (index, ! processor->isBypassed());
                break;
            case 3:
                processor->getAmountParam().setValueNotifyingHost (random.nextFloat());
                break;
            case 4:
                processor->readMaskSnapshot (scratch.data());
                processor->readInputHistory (scratch.data());
                (void) processor->getDroppedFrameCount();
                (void) processor->isEngineBehind();
                break;
            case 5:
                if (count < 4)
                    host->addInstance (random.nextInt (4), random.nextInt (4), nullptr, pse::fromStoredModel (random.nextInt (2)));
                break;
            case 6:
                // One instance has to stay, because nextInt at the top of the loop needs a count
                // above zero.
                if (count > 1)
                    host->removeInstance (index);
                break;
            case 7:
            {
                // The processor gets its own state back, so this exercises saving and restoring
                // while audio runs, without changing the settings on purpose.
                juce::MemoryBlock state;
                processor->getStateInformation (state);
                processor->setStateInformation (state.getData(), (int) state.getSize());
                break;
            }
            default:
                processor->prepareToPlay (48000.0, 64);
                break;
        }
        ++operations;
        pumpMessages (random.nextInt (20));
    }

    running.store (false);
    // Once joined, the driver uses neither the host nor the device, and the totals below are
    // final.
    driver.join();

    std::cout << "[ soak ] " << soakSeconds() << " s: " << operations << " operations, " << blocks.load()
              << " blocks, largest output " << largest.load() << "\n";
    EXPECT_GT (blocks.load(), 0);
    EXPECT_EQ (badSamples.load(), 0);
    // The harmonics add up to at most 2.72 and the highest gain is 0.325, so an input stays under
    // 0.89. Even four such channels mixed onto one output at unity gain would reach about 3.5.
    EXPECT_LT (largest.load(), 4.0f);
}
