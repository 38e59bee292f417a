// A small JACK client for the end-to-end test: plays a speech-like signal into one port of the running
// application, records one of its ports, and checks what came back.
//
//   qm_jack_probe <destination port> <source port> <seconds> [--write <raw float file>]
//
// With no trained model built in, every instance passes audio through, so the recording must equal the
// signal apart from a delay. Once a model loads at 48 kHz, the check becomes: audio came out, finite,
// and changed by processing. Exit code 0 when the check passes; a summary goes to stdout.

#include "QMEngineFactory.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Shared by the main thread and JACK's process thread. The vectors get their final size before the
// client is activated; from then on only the callback writes recorded and position, and main reads
// the recording after deactivating.
struct Probe
{
    jack_port_t* play = nullptr;
    jack_port_t* record = nullptr;
    std::vector<float> signal, recorded;
    // Index of the next sample, used for both playing and recording, so recorded[i] was captured
    // in the same cycle position as signal[i] was played.
    std::atomic<size_t> position { 0 };
    std::atomic<bool> running { false };
};

// Runs on JACK's real-time thread, so it neither allocates, locks nor prints. Returning 0 tells
// JACK to keep calling it.
int process (jack_nframes_t numFrames, void* arg)
{
    auto& probe = *static_cast<Probe*> (arg);
    auto* out = static_cast<float*> (jack_port_get_buffer (probe.play, numFrames));
    const auto* in = static_cast<const float*> (jack_port_get_buffer (probe.record, numFrames));

    // Until main has made the connections, the position stands still and no signal is lost. The
    // output still has to be filled, as JACK does not clear the buffer.
    if (! probe.running.load (std::memory_order_acquire))
    {
        std::fill (out, out + numFrames, 0.0f);
        return 0;
    }

    // Relaxed is enough here, since no other thread changes the position.
    auto pos = probe.position.load (std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < numFrames; ++i, ++pos)
    {
        // After the end of the signal it plays silence while recording goes on, which catches the
        // delayed tail.
        out[i] = pos < probe.signal.size() ? probe.signal[pos] : 0.0f;
        if (pos < probe.recorded.size())
            probe.recorded[pos] = in[i];
    }

    // The release makes the samples recorded so far visible to a thread that loads this position
    // with acquire. It advances by whole blocks and can end beyond recorded.size().
    probe.position.store (pos, std::memory_order_release);
    return 0;
}

// Voiced syllables: a glottal-like harmonic series with a wandering pitch and two moving formant peaks,
// under a syllabic envelope, with short noisy consonants and pauses in between.
std::vector<float> makeSpeechLikeSignal (double sampleRate, double seconds)
{
    const auto n = (size_t) (sampleRate * seconds);
    std::vector<float> x (n, 0.0f);
    const double pi = 3.14159265358979323846;
    double phase = 0.0;
    // A fixed seed gives the same noise on every run.
    unsigned noiseState = 12345u;

    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / sampleRate;
        // Position within the current 0.25 s syllable, from 0 up to 1: t = 0.3 s gives 0.05 / 0.25
        // = 0.2.
        const double syllable = std::fmod (t, 0.25) / 0.25;
        // Half a sine over the first 70 % of the syllable. It starts and ends at zero, so voicing
        // begins and stops without a click.
        const double envelope = syllable < 0.7 ? std::sin (pi * syllable / 0.7) : 0.0;
        const double f0 = 120.0 + 30.0 * std::sin (2.0 * pi * 0.7 * t) + 15.0 * std::sin (2.0 * pi * 3.1 * t);
        // The phase is summed up step by step because the pitch varies; computing it as f0 * t
        // would make it jump.
        phase += 2.0 * pi * f0 / sampleRate;

        const double f1 = 500.0 + 250.0 * std::sin (2.0 * pi * 1.3 * t);
        const double f2 = 1500.0 + 600.0 * std::sin (2.0 * pi * 0.9 * t + 1.0);
        double voiced = 0.0;
        // Only harmonics below 4 kHz are added: at f0 = 120 Hz the last is h = 33, at 3960 Hz.
        for (int h = 1; h * f0 < 4000.0; ++h)
        {
            const double f = h * f0;
            // Each peak has its full gain at its centre and half of it 150 Hz from f1 or 250 Hz
            // from f2.
            const double gain = 1.0 / (1.0 + std::pow ((f - f1) / 150.0, 2.0)) + 0.5 / (1.0 + std::pow ((f - f2) / 250.0, 2.0));
            voiced += gain * std::sin (h * phase) / h;
        }

        noiseState = noiseState * 1664525u + 1013904223u;
        // The upper 24 bits, scaled to the range from -1 up to but not including 1.
        const double noise = ((double) (noiseState >> 8) / (double) (1u << 24)) * 2.0 - 1.0;
        // Falls between two voiced parts, where the envelope is zero, and lasts a tenth of the
        // syllable, 25 ms.
        const double consonant = (syllable >= 0.72 && syllable < 0.82) ? 0.08 * noise : 0.0;

        x[i] = (float) (0.3 * envelope * voiced + consonant);
    }

    return x;
}

// Tries the full model in this process at the server's rate and block size. False if there is no
// engine, the model does not load or prepare refuses; main then expects pass-through.
bool builtInModelProcesses (double sampleRate, int blockSize)
{
    auto engine = pse::createEngine (pse::QMModelKind::full);
    return engine != nullptr && pse::loadEngineModel (pse::QMModelKind::full, *engine) && engine->prepare (sampleRate, blockSize);
}
} // namespace

// Exit codes: 0 passed, 1 a check on the audio failed, 2 wrong usage, 3 JACK set-up or connection
// failed, 4 the recording did not fill in time.
int main (int argc, char** argv)
{
    if (argc < 4)
    {
        std::fprintf (stderr, "usage: %s <destination port> <source port> <seconds> [--write <file>]\n", argv[0]);
        return 2;
    }

    const std::string destination = argv[1], source = argv[2];
    const double seconds = std::atof (argv[3]);
    const char* writePath = (argc >= 6 && std::strcmp (argv[4], "--write") == 0) ? argv[5] : nullptr;

    jack_status_t status {};
    // JackNoStartServer makes this fail when no server is running, instead of starting one.
    auto* client = jack_client_open ("qm_probe", JackNoStartServer, &status);
    if (client == nullptr)
    {
        std::printf ("probe: cannot connect to the JACK server (status 0x%x)\n", (unsigned) status);
        return 3;
    }

    const double sampleRate = jack_get_sample_rate (client);
    const int blockSize = (int) jack_get_buffer_size (client);

    Probe probe;
    // Half a second of silence before the speech, 24000 samples at 48 kHz.
    const auto lead = (size_t) (0.5 * sampleRate);
    probe.signal.assign (lead, 0.0f);
    const auto speech = makeSpeechLikeSignal (sampleRate, seconds);
    probe.signal.insert (probe.signal.end(), speech.begin(), speech.end());
    // The extra 8192 samples match maxLag below: the largest index read, x.size() - 1 + 8192, is
    // the last one of recorded.
    probe.recorded.assign (probe.signal.size() + 8192, 0.0f);

    probe.play = jack_port_register (client, "play", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    probe.record = jack_port_register (client, "record", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    // Set before activation, because the callback may run as soon as the client is active, and it
    // uses both ports and the vectors.
    jack_set_process_callback (client, process, &probe);

    if (probe.play == nullptr || probe.record == nullptr || jack_activate (client) != 0)
    {
        std::printf ("probe: cannot register or activate\n");
        jack_client_close (client);
        return 3;
    }

    // JACK connects ports of active clients only, so this has to follow jack_activate. The port
    // that sends comes first, the one that receives second.
    const auto connectedIn = jack_connect (client, jack_port_name (probe.play), destination.c_str());
    const auto connectedOut = jack_connect (client, source.c_str(), jack_port_name (probe.record));
    if (connectedIn != 0 || connectedOut != 0)
    {
        std::printf ("probe: cannot connect to %s / %s\n", destination.c_str(), source.c_str());
        jack_client_close (client);
        return 3;
    }

    // Start playing now that the connections exist.
    probe.running.store (true, std::memory_order_release);
    // The 20 s on top of the speech cover the silent lead, the tail and a slow server.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds + 20.0);
    while (probe.position.load (std::memory_order_acquire) < probe.recorded.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));

    // Once this returns the callback no longer runs, so the recording can be read without further
    // synchronisation.
    jack_deactivate (client);
    jack_client_close (client);

    if (probe.position.load() < probe.recorded.size())
    {
        std::printf ("probe: waited %.0f s for %zu samples to come back, got %zu (the server stopped or fell behind)\n",
                     seconds + 20.0, probe.recorded.size(), probe.position.load());
        return 4;
    }

    if (writePath != nullptr)
        if (auto* f = std::fopen (writePath, "wb"))
        {
            std::fwrite (probe.recorded.data(), sizeof (float), probe.recorded.size(), f);
            std::fclose (f);
        }

    // Align by the peak of the cross-correlation over lags up to 8192 samples (a few JACK periods).
    const auto& x = probe.signal;
    const auto& y = probe.recorded;
    const size_t maxLag = 8192;
    size_t bestLag = 0;
    double bestScore = -1.0;
    for (size_t lag = 0; lag <= maxLag; ++lag)
    {
        double score = 0.0;
        // Starts after the lead, where silence would add nothing to the score, and takes every
        // fourth sample to save time.
        for (size_t i = lead; i < x.size(); i += 4)
            score += (double) x[i] * y[i + lag];
        // On equal scores the smaller lag stays. A silent recording scores 0 everywhere and so
        // ends with lag 0.
        if (score > bestScore)
        {
            bestScore = score;
            bestLag = lag;
        }
    }

    double energyIn = 0.0, energyOut = 0.0, maxError = 0.0;
    bool finite = true;
    for (size_t i = 0; i < x.size(); ++i)
    {
        energyIn += (double) x[i] * x[i];
        energyOut += (double) y[i + bestLag] * y[i + bestLag];
        maxError = std::max (maxError, (double) std::abs (x[i] - y[i + bestLag]));
        // Tracked separately, because std::max as called above keeps the old maximum when the new
        // error is NaN.
        finite = finite && std::isfinite (y[i + bestLag]);
    }

    const auto rmsIn = std::sqrt (energyIn / (double) x.size());
    const auto rmsOut = std::sqrt (energyOut / (double) x.size());
    const bool processing = builtInModelProcesses (sampleRate, blockSize);

    std::printf ("probe: rate %.0f, block %d, lag %zu samples, rms in %.5f, rms out %.5f, max error %.3g, model %s\n",
                 sampleRate,
                 blockSize,
                 bestLag,
                 rmsIn,
                 rmsOut,
                 maxError,
                 processing ? "loaded (expect processing)" : "not built in (expect pass-through)");

    // Less than a tenth of the input level, 20 dB down, counts as no audio.
    if (! finite || rmsOut < 0.1 * rmsIn)
    {
        std::printf ("probe: FAIL: no usable audio came out\n");
        return 1;
    }

    if (! processing && maxError > 1.0e-6)
    {
        std::printf ("probe: FAIL: pass-through output differs from the input\n");
        return 1;
    }

    if (processing && maxError < 1.0e-6)
    {
        std::printf ("probe: FAIL: a loaded model left the audio untouched\n");
        return 1;
    }

    std::printf ("probe: OK\n");
    return 0;
}
