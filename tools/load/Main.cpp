// quillmar-load: the whole application's cost with many instances on one JACK server.
//
// Runs the application's own host (QMStandaloneHost) with its settings in a temporary file, opens the
// JACK device at 48 kHz, puts N instances on device channels 1..N, lets it run, and prints what the
// process used: CPU time as a share of one core (every thread: audio, workers, message thread), the
// analysis frames the engines dropped, and how often an engine was seen behind.
//
// scripts/measure-load starts a JACK server of its own and runs this; see docs/performance.md.
#include "QMEngineFactory.h"
#include "QMStandaloneHost.h"

#include "platform/QMPlatform.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

namespace
{
constexpr int deviceRate = 48000;
constexpr int deviceBlockSize = 256;
constexpr int pollMilliseconds = 100; // as often as the application's own timer runs

struct Options
{
    int instances = 16;
    pse::QMModelKind model = pse::QMModelKind::full;
    double seconds = 60.0; // measured interval
    double warmUpSeconds = 5.0;
    std::int64_t timerSlackNanoseconds = -1; // < 0: leave the system's default
};

const char* usage()
{
    return "usage: quillmar-load [--instances N] [--seconds S] [--warm-up S] [--lite] [--timer-slack-ns NS]\n"
           "  --instances N      instances on device channels 1..N (default 16; the JACK server needs N ports each way)\n"
           "  --seconds S        measured interval in seconds (default 60)\n"
           "  --warm-up S        seconds run before measuring (default 5)\n"
           "  --lite             Lite instances instead of Full\n"
           "  --timer-slack-ns NS  timer slack of the message thread before anything starts (Linux); threads started\n"
           "                     later inherit it unless they set their own, as the engine workers do";
}

bool parseArguments (int argc, char* argv[], Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        const bool hasValue = i + 1 < argc;

        if (arg == "--lite")
            options.model = pse::QMModelKind::lite;
        else if (arg == "--instances" && hasValue)
            options.instances = juce::String (argv[++i]).getIntValue();
        else if (arg == "--seconds" && hasValue)
            options.seconds = juce::String (argv[++i]).getDoubleValue();
        else if (arg == "--warm-up" && hasValue)
            options.warmUpSeconds = juce::String (argv[++i]).getDoubleValue();
        else if (arg == "--timer-slack-ns" && hasValue)
            options.timerSlackNanoseconds = juce::String (argv[++i]).getLargeIntValue();
        else
            return false;
    }

    return options.instances >= 1 && options.instances <= 256 && options.seconds > 0.0
           && options.warmUpSeconds >= 0.0;
}

/** What the instances report, summed; message thread. */
struct InstanceTotals
{
    std::uint64_t droppedFrames = 0;
    int behind = 0; // instances whose engine is behind right now
};

InstanceTotals readInstances (const QMStandaloneHost& host)
{
    InstanceTotals totals;
    for (int i = 0; i < host.getNumInstances(); ++i)
    {
        if (auto* processor = host.getInstanceProcessor (i))
        {
            totals.droppedFrames += processor->getDroppedFrameCount();
            if (processor->isEngineBehind())
                ++totals.behind;
        }
    }
    return totals;
}

/** Runs the message loop for the given time in seconds; false if a termination request came in. */
bool runMessageLoop (double seconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (pollMilliseconds);
        if (qm::platform::quitRequested())
            return false;
    }
    return true;
}

juce::String describe (juce::AudioIODevice& device)
{
    return device.getTypeName() + " \"" + device.getName() + "\", "
           + juce::String (device.getCurrentSampleRate(), 0) + " Hz, "
           + juce::String (device.getCurrentBufferSizeSamples()) + " samples, "
           + juce::String (device.getInputChannelNames().size()) + " inputs";
}
} // namespace

int main (int argc, char* argv[])
{
    Options options;
    if (! parseArguments (argc, argv, options))
    {
        std::cerr << usage() << "\n";
        return 2;
    }

    // Set before any other thread exists, so that every later thread starts with it.
    if (options.timerSlackNanoseconds >= 0
        && ! qm::platform::setCurrentThreadTimerSlack ((std::uint64_t) options.timerSlackNanoseconds))
        std::cerr << "quillmar-load: the system refused the timer slack\n";

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    qm::platform::installQuitRequestHandler();

    // Settings of our own in a fresh temporary directory: the user's settings are never read or written.
    const auto settingsDirectory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                       .getNonexistentChildFile ("quillmar-load", "");
    settingsDirectory.createDirectory();

    int exitCode = 0;
    {
        juce::PropertiesFile::Options settingsOptions;
        settingsOptions.storageFormat = juce::PropertiesFile::storeAsXML;
        settingsOptions.millisecondsBeforeSaving = 3000;
        QMSettingsFile settings (settingsDirectory.getChildFile ("Quillmar.settings"), settingsOptions);

        juce::XmlElement setup ("DEVICESETUP");
        setup.setAttribute ("deviceType", "JACK");
        setup.setAttribute ("audioInputDeviceName", "system");
        setup.setAttribute ("audioOutputDeviceName", "system");
        setup.setAttribute ("audioDeviceRate", deviceRate);
        setup.setAttribute ("audioDeviceBufferSize", deviceBlockSize);
        settings.setValue ("audioSetup", &setup);

        QMStandaloneHost host (&settings);
        auto* device = host.getDeviceManager().getCurrentAudioDevice();

        if (device == nullptr || device->getTypeName() != "JACK" || ! device->isPlaying()
            || std::abs (device->getCurrentSampleRate() - deviceRate) > 0.5
            || device->getCurrentBufferSizeSamples() != deviceBlockSize
            || device->getInputChannelNames().size() < options.instances
            || device->getOutputChannelNames().size() < options.instances)
        {
            std::cout << "FAIL: could not open the JACK device at " << deviceRate << " Hz, " << deviceBlockSize
                      << " samples with " << options.instances << " channels each way; opened "
                      << (device != nullptr ? describe (*device) : juce::String ("none")) << "\n";
            exitCode = 1;
        }
        else
        {
            // The host starts with one default instance; replace it with the ones asked for, as the
            // application's menu would add them.
            while (host.getNumInstances() > 0)
                host.removeInstance (host.getNumInstances() - 1);
            for (int channel = 0; channel < options.instances; ++channel)
                host.addInstance (channel, channel, nullptr, options.model);

            std::cout << "device: " << describe (*device) << "\n"
                      << "instances: " << host.getNumInstances() << " " << pse::getModelName (options.model) << "\n";

            bool completed = runMessageLoop (options.warmUpSeconds);

            const auto startTotals = readInstances (host);
            const auto startCpu = qm::platform::getProcessCpuSeconds();
            const auto startWall = juce::Time::getMillisecondCounterHiRes();
            const auto startXRuns = device->getXRunCount();

            int polls = 0, pollsBehind = 0, instancesBehind = 0;
            double audioLoadSum = 0.0;
            const auto end = startWall + options.seconds * 1000.0;

            while (completed && juce::Time::getMillisecondCounterHiRes() < end)
            {
                completed = runMessageLoop (pollMilliseconds / 1000.0);
                const auto totals = readInstances (host);
                ++polls;
                pollsBehind += totals.behind > 0 ? 1 : 0;
                instancesBehind += totals.behind;
                audioLoadSum += host.getDeviceManager().getCpuUsage();
            }

            const auto cpu = qm::platform::getProcessCpuSeconds() - startCpu;
            const auto wall = (juce::Time::getMillisecondCounterHiRes() - startWall) / 1000.0;
            const auto endTotals = readInstances (host);
            const auto dropped = endTotals.droppedFrames - startTotals.droppedFrames;

            char line[160];
            std::snprintf (line, sizeof (line), "process CPU: %.1f %% of one core (%.2f s CPU in %.2f s)", 100.0 * cpu / wall, cpu, wall);
            std::cout << line << "\n"
                      << "dropped frames: " << dropped << "\n"
                      << "behind: " << (pollsBehind > 0 ? "yes" : "no") << " (in " << pollsBehind << " of " << polls
                      << " polls, " << instancesBehind << " instance readings)\n"
                      << "JACK xruns: " << device->getXRunCount() - startXRuns << "\n";
            std::snprintf (line, sizeof (line), "audio callback load: %.1f %% of the block time (mean of the polls)", polls > 0 ? 100.0 * audioLoadSum / polls : 0.0);
            std::cout << line << "\n";

            if (! completed)
                std::cout << "stopped early by a termination request\n";
        }
    }

    settingsDirectory.deleteRecursively();
    return exitCode;
}
