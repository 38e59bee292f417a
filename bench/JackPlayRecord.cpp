// Plays a WAV file into JACK ports and records ports, in real time, for bench/block-timing.sh: the
// application's share of the block-size figures, where the host is a JACK server.
//
//   jack_play_record <played.wav> <recording.wav> <destination port>... -- <source port>...
//
// Two clients on the running server (the one $JACK_DEFAULT_SERVER names): "qm_player" plays the file
// (mono, 32-bit float) into every destination port; "qm_recorder" records the player itself (channel 0,
// the microphone: what the graph carried) and each source port (channels 1..), from the player's first
// sample until the file's length and a second more, then writes them as one float WAV. Both sit in the
// same graph as the ports they meet, so every channel is sample-aligned to the next whole period.
// Exit code 0 when the recording is complete; 3 if the server is not there or a connection fails, 4 if
// the recording did not complete within the file's length and 30 s.

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr std::uint32_t wavFloatFormat = 3;

std::uint32_t readLittle (const unsigned char* p, int bytes)
{
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// A mono 32-bit float WAV as pipewire_audio.write_float_wav writes it; empty on anything else.
std::vector<float> readFloatWav (const char* path)
{
    std::vector<unsigned char> data;
    if (auto* f = std::fopen (path, "rb"))
    {
        unsigned char buffer[65536];
        for (size_t n; (n = std::fread (buffer, 1, sizeof (buffer), f)) > 0;)
            data.insert (data.end(), buffer, buffer + n);
        std::fclose (f);
    }

    if (data.size() < 12 || std::memcmp (data.data(), "RIFF", 4) != 0 || std::memcmp (data.data() + 8, "WAVE", 4) != 0)
        return {};

    bool monoFloat = false;
    for (size_t pos = 12; pos + 8 <= data.size();)
    {
        const auto size = (size_t) readLittle (data.data() + pos + 4, 4);
        const auto* body = data.data() + pos + 8;
        if (pos + 8 + size > data.size())
            break;
        if (std::memcmp (data.data() + pos, "fmt ", 4) == 0 && size >= 16)
            monoFloat = readLittle (body, 2) == wavFloatFormat && readLittle (body + 2, 2) == 1 && readLittle (body + 14, 2) == 32;
        if (std::memcmp (data.data() + pos, "data", 4) == 0 && monoFloat)
        {
            std::vector<float> samples (size / 4);
            std::memcpy (samples.data(), body, samples.size() * 4);
            return samples;
        }
        pos += 8 + size + (size & 1);
    }
    return {};
}

void writeLittle (std::FILE* f, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i, v >>= 8)
        std::fputc ((int) (v & 0xff), f);
}

bool writeFloatWav (const char* path, const std::vector<float>& interleaved, int channels, int rate)
{
    auto* f = std::fopen (path, "wb");
    if (f == nullptr)
        return false;
    const auto bytes = (std::uint32_t) (interleaved.size() * 4);
    std::fwrite ("RIFF", 1, 4, f);
    writeLittle (f, 4 + 8 + 16 + 8 + bytes, 4);
    std::fwrite ("WAVEfmt ", 1, 8, f);
    writeLittle (f, 16, 4);
    writeLittle (f, wavFloatFormat, 2);
    writeLittle (f, (std::uint32_t) channels, 2);
    writeLittle (f, (std::uint32_t) rate, 4);
    writeLittle (f, (std::uint32_t) (rate * channels * 4), 4);
    writeLittle (f, (std::uint32_t) (channels * 4), 2);
    writeLittle (f, 32, 2);
    std::fwrite ("data", 1, 4, f);
    writeLittle (f, bytes, 4);
    std::fwrite (interleaved.data(), 4, interleaved.size(), f);
    return std::fclose (f) == 0;
}

struct Player
{
    jack_port_t* out = nullptr;
    std::vector<float> samples;
    std::atomic<bool> running { false }; // set by the main thread
    std::atomic<bool> started { false }; // set by the player's process thread with its first sample
    size_t position = 0;                 // the player's process thread only
};

struct Recorder
{
    Player* player = nullptr;
    std::vector<jack_port_t*> ins; // the microphone first
    std::vector<float> recorded;   // interleaved, ins.size() channels
    size_t frames = 0;
    std::atomic<size_t> position { 0 };
};

// The player's and the recorder's process callbacks: JACK's process thread, numFrames samples a period.
int playerProcess (jack_nframes_t numFrames, void* arg)
{
    auto& p = *static_cast<Player*> (arg);
    auto* out = static_cast<float*> (jack_port_get_buffer (p.out, numFrames));
    const bool running = p.running.load (std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < numFrames; ++i)
        out[i] = running && p.position < p.samples.size() ? p.samples[p.position++] : 0.0f;
    if (running)
        p.started.store (true, std::memory_order_relaxed);
    return 0;
}

int recorderProcess (jack_nframes_t numFrames, void* arg)
{
    auto& r = *static_cast<Recorder*> (arg);
    if (! r.player->started.load (std::memory_order_relaxed))
        return 0;
    auto pos = r.position.load (std::memory_order_relaxed);
    const auto channels = r.ins.size();
    for (size_t c = 0; c < channels; ++c)
    {
        const auto* in = static_cast<const float*> (jack_port_get_buffer (r.ins[c], numFrames));
        for (jack_nframes_t i = 0; i < numFrames && pos + i < r.frames; ++i)
            r.recorded[(pos + i) * channels + c] = in[i];
    }
    r.position.store (std::min (r.frames, pos + numFrames), std::memory_order_release);
    return 0;
}

jack_client_t* openClient (const char* name)
{
    jack_status_t status {};
    auto* client = jack_client_open (name, JackNoStartServer, &status);
    if (client == nullptr)
        std::fprintf (stderr, "jack_play_record: cannot open the JACK client %s (status 0x%x)\n", name, (unsigned) status);
    return client;
}
} // namespace

int main (int argc, char** argv)
{
    std::vector<std::string> destinations, sources;
    bool afterSeparator = false;
    for (int i = 3; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--") == 0)
            afterSeparator = true;
        else
            (afterSeparator ? sources : destinations).push_back (argv[i]);
    }
    if (argc < 5 || ! afterSeparator || destinations.empty())
    {
        std::fprintf (stderr, "usage: %s <played.wav> <recording.wav> <destination port>... -- <source port>...\n", argv[0]);
        return 2;
    }

    Player player;
    player.samples = readFloatWav (argv[1]);
    if (player.samples.empty())
    {
        std::fprintf (stderr, "jack_play_record: %s is not a mono 32-bit float WAV file\n", argv[1]);
        return 2;
    }

    auto* playerClient = openClient ("qm_player");
    auto* recorderClient = playerClient != nullptr ? openClient ("qm_recorder") : nullptr;
    if (recorderClient == nullptr)
    {
        if (playerClient != nullptr)
            jack_client_close (playerClient);
        return 3;
    }

    const auto rate = (int) jack_get_sample_rate (playerClient);
    Recorder recorder;
    recorder.player = &player;
    recorder.frames = player.samples.size() + (size_t) rate;
    player.out = jack_port_register (playerClient, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    recorder.ins.push_back (jack_port_register (recorderClient, "mic", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    for (size_t i = 0; i < sources.size(); ++i)
        recorder.ins.push_back (jack_port_register (recorderClient, ("in_" + std::to_string (i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    recorder.recorded.assign (recorder.frames * recorder.ins.size(), 0.0f);

    const auto closeBoth = [&]
    {
        jack_deactivate (recorderClient);
        jack_deactivate (playerClient);
        jack_client_close (recorderClient);
        jack_client_close (playerClient);
    };

    bool ok = player.out != nullptr && std::none_of (recorder.ins.begin(), recorder.ins.end(), [] (auto* p) { return p == nullptr; });
    ok = ok && jack_set_process_callback (playerClient, playerProcess, &player) == 0
         && jack_set_process_callback (recorderClient, recorderProcess, &recorder) == 0
         && jack_activate (playerClient) == 0 && jack_activate (recorderClient) == 0;
    const auto playerPort = std::string (jack_port_name (player.out));
    for (const auto& d : destinations)
        ok = ok && jack_connect (playerClient, playerPort.c_str(), d.c_str()) == 0;
    ok = ok && jack_connect (recorderClient, playerPort.c_str(), jack_port_name (recorder.ins[0])) == 0;
    for (size_t i = 0; i < sources.size(); ++i)
        ok = ok && jack_connect (recorderClient, sources[i].c_str(), jack_port_name (recorder.ins[i + 1])) == 0;
    if (! ok)
    {
        std::fprintf (stderr, "jack_play_record: cannot register, activate or connect the ports\n");
        closeBoth();
        return 3;
    }

    // The connections take effect between periods; a few periods later every port carries them.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    player.running.store (true, std::memory_order_relaxed);
    const auto playedFrom = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::system_clock::now().time_since_epoch()).count();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds ((long long) (recorder.frames / (size_t) rate) + 30);
    while (recorder.position.load (std::memory_order_acquire) < recorder.frames && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    const auto recorded = recorder.position.load (std::memory_order_acquire);
    const auto period = (unsigned) jack_get_buffer_size (playerClient);
    closeBoth();

    if (recorded < recorder.frames)
    {
        std::fprintf (stderr, "jack_play_record: recorded %zu of %zu samples (the server stopped or fell behind)\n", recorded, recorder.frames);
        return 4;
    }
    if (! writeFloatWav (argv[2], recorder.recorded, (int) recorder.ins.size(), rate))
    {
        std::fprintf (stderr, "jack_play_record: cannot write %s\n", argv[2]);
        return 2;
    }
    std::printf ("jack_play_record: %zu samples at %d Hz, period %u\n", recorded, rate, period);
    std::printf ("played from %lld\n", (long long) playedFrom);
    return 0;
}
