// quillmar-render on real files: block-size independence, repeatability, dumps, formats, rates, damaged
// headers, the command line and its errors.
#include "QMEngineFactory.h"
#include "QMRender.h"
#include "QMRenderFormats.h"
#include "QMResampler.h"
#include "engine/model/GoldenFixtures.h"
#include "platform/QMPlatform.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using namespace qm::render;

namespace
{
// Temporary folder that lives as long as the test. The destructor removes it with everything
// inside, so inputs, payloads and outputs go away even when a failed ASSERT leaves the test early.
struct Scratch
{
    // The folder member below has a default initializer, which runs before this body although it
    // is declared last, so the name is already chosen when the directory is made.
    Scratch() { folder.createDirectory(); }
    ~Scratch() { folder.deleteRecursively(); }

    // Only joins the name to the folder and creates nothing. Tests rely on this when they pass a
    // path to a render that must fail and then check that no file exists there.
    std::string path (const std::string& name) const { return folder.getChildFile (name).getFullPathName().toStdString(); }

    // createTempFile picks a name in the system's temporary directory that is not in use yet. It
    // makes no file, which leaves the name free for the directory.
    juce::File folder = juce::File::createTempFile ("quillmar-render-test");
};

/** A speech-like test signal: a gliding harmonic voice with syllable envelopes, plus a little noise. */
void writeWav (const std::string& path, double rate, double seconds, int channels = 1)
{
    const int n = (int) (rate * seconds);
    juce::AudioBuffer<float> audio (channels, n);
    // The fixed seed gives the same noise in every run, which the comparisons between renders
    // need. The generator is shared by the channels, so the second channel continues the sequence
    // and gets different noise from the first.
    juce::Random random (7);
    for (int ch = 0; ch < channels; ++ch)
    {
        double phase = 0;
        for (int i = 0; i < n; ++i)
        {
            const double t = i / rate;
            const double f0 = 140.0 + 40.0 * std::sin (2 * M_PI * 0.7 * t) + 10.0 * ch;
            // The phase is summed step by step because f0 changes with time. Computing sin (2 * pi
            // * f0 * t) directly would make the pitch swing wider and wider as t grows instead of
            // following f0.
            phase += 2 * M_PI * f0 / rate;
            double v = 0;
            for (int h = 1; h <= 12; ++h)
                v += std::sin (h * phase) / h;
            // The negative half of a 3.1 Hz sine is cut to 0 and the rest squared, which gives
            // about three bursts a second with gaps between them. In the gaps only the noise
            // remains, at most 0.001 in size.
            const double envelope = std::pow (std::max (0.0, std::sin (2 * M_PI * 3.1 * t)), 2.0);
            audio.setSample (ch, i, (float) (0.2 * envelope * v + 0.002 * (random.nextFloat() - 0.5f)));
        }
    }

    juce::File file (path);
    // JUCE opens an existing file for output at its end, so without the delete a second write to
    // the same path would append a new WAV after the old one.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer takes over the stream, hence release(). At 32 bits JUCE writes float samples, so
    // nothing is rounded to integers. The header's lengths are final once the writer is destroyed
    // at the end of this function, so the file is ready for a render as soon as the call returns.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate, (unsigned) channels, 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    writer->writeFromAudioSampleBuffer (audio, 0, n);
}

// The file is named after the net, so asking again for the same net in one test rewrites the same
// file with the same bytes and returns the same path. Tests can call it inside a loop.
std::string writePayload (const Scratch& scratch, const std::string& net)
{
    const auto bytes = qmtest::Golden::payload (net);
    const auto path = scratch.path (net + ".payload");
    juce::File (path).replaceWithData (bytes.data(), bytes.size());
    return path;
}

// Reads a whole file for byte-for-byte comparison. A file that cannot be read gives an empty
// block, so the tests check the render's status before they compare contents.
juce::MemoryBlock contents (const std::string& path)
{
    juce::MemoryBlock block;
    juce::File (path).loadFileAsData (block);
    return block;
}

// Runs one render in this process through parseArguments and renderFile. errorOut receives the
// summary on success and the error text on any other code from renderFile, damagedInput included,
// although that code still writes an output. When parsing fails, errorOut is left as it was, so
// callers that expect usageError cannot check a text here.
int run (std::vector<std::string> args, std::string* errorOut = nullptr)
{
    Options options;
    std::string error, summary;
    if (! parseArguments (args, options, error))
        return usageError;
    const int code = renderFile (options, summary, error);
    if (errorOut != nullptr)
        *errorOut = code == success ? summary : error;
    return code;
}
} // namespace

TEST (Render, OutputDoesNotDependOnBlockSizeOrRun)
{
    Scratch scratch;
    const auto input = scratch.path ("in.wav");
    writeWav (input, 48000, 10.0);

    // Both nets go through the same steps with file names that start with the net, so the files of
    // one round do not disturb those of the other.
    for (const std::string net : { "full", "lite" })
    {
        const auto payload = writePayload (scratch, net);
        const auto reference = scratch.path (net + "-256.wav");
        ASSERT_EQ (run ({ "--model", net, "--payload", payload, input, reference }), success);

        // The reference is kept in memory because the round with block 256 writes to the same
        // path, net + "-256.wav". That round is also the repeat run: its new file must equal the
        // bytes read here.
        const auto processed = contents (reference);
        // Without this check a render that passed the audio through untouched would satisfy every
        // comparison below.
        ASSERT_NE (processed, contents (input)) << "the model changed the audio";

        // 1 is the smallest useful block, 64 and 256 are ordinary ones and 4096 is larger than
        // several hops together. If any state were updated per block instead of per hop or sample,
        // one of these would give other bytes.
        for (const std::string block : { "1", "64", "256", "4096" })
        {
            const auto out = scratch.path (net + "-" + block + ".wav");
            std::string summary;
            ASSERT_EQ (run ({ "--model", net, "--payload", payload, "--block", block, input, out }, &summary), success);
            EXPECT_EQ (contents (out), processed) << net << " block " << block;
            EXPECT_NE (summary.find ("10.00 s of audio at 48000 Hz"), std::string::npos) << summary;
        }
    }
}

TEST (Render, DumpsEveryHopAndAmountZeroIsTransparent)
{
    Scratch scratch;
    const auto input = scratch.path ("in.wav");
    writeWav (input, 44100, 1.0, 2);
    const auto payload = writePayload (scratch, "lite");

    const auto out = scratch.path ("out.wav");
    ASSERT_EQ (run ({ "--model", "lite", "--payload", payload, "--timing", "inline", "--dump-features", scratch.path ("f.bin"), "--dump-results", scratch.path ("r.bin"), "--dump-snapshots", scratch.path ("s.bin"), input, out }),
               success);

    // Integer division keeps whole hops only: 44100 / 353 = 124, since 124 * 353 = 43772 and the
    // 328 frames left over do not fill another hop. Those frames must add nothing to the dumps.
    const size_t hops = 44100 / 353;
    // Each hop adds 384 float32 values here, 25 to the results and 24 to the snapshots, which
    // makes 190464, 12400 and 11904 bytes. The input has two channels, yet each dump holds a
    // single series of hops; a dump of both channels would be twice as long.
    EXPECT_EQ (contents (scratch.path ("f.bin")).getSize(), hops * 384 * 4);
    EXPECT_EQ (contents (scratch.path ("r.bin")).getSize(), hops * 25 * 4);
    EXPECT_EQ (contents (scratch.path ("s.bin")).getSize(), hops * 24 * 4);

    // At amount 0 the output equals the input (32-bit float in, 32-bit float out).
    ASSERT_EQ (run ({ "--model", "lite", "--payload", payload, "--amount", "0", input, out }), success);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> a (formats.createReaderFor (juce::File (input)));
    std::unique_ptr<juce::AudioFormatReader> b (formats.createReaderFor (juce::File (out)));
    // A reader is null when the file cannot be opened as audio, so this has to come before the
    // first use of either one.
    ASSERT_TRUE (a && b);
    ASSERT_EQ (a->numChannels, 2u);
    juce::AudioBuffer<float> x (2, (int) a->lengthInSamples), y (2, (int) b->lengthInSamples);
    a->read (&x, 0, x.getNumSamples(), 0, true, true);
    b->read (&y, 0, y.getNumSamples(), 0, true, true);
    // The comparison is exact, with no tolerance. Any gain, rounding or uncompensated delay left
    // in the path at amount 0 would fail at the first sample it touches.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < x.getNumSamples(); ++i)
            ASSERT_EQ (x.getSample (ch, i), y.getSample (ch, i)) << ch << " " << i;
}

TEST (Render, StoredResultsReplayTheNetwork)
{
    // The network's own results, dumped and then applied as stored results, give its output again: Full
    // exactly; Lite after the hops that its warm-up result still ramps (the warm-up gets the neutral result).
    Scratch scratch;
    const auto input = scratch.path ("in.wav");
    writeWav (input, 48000, 1.0);
    for (const std::string net : { "full", "lite" })
    {
        const auto payload = writePayload (scratch, net);
        const auto own = scratch.path (net + "_own.wav"), replayed = scratch.path (net + "_replayed.wav");
        const auto results = scratch.path (net + "_results.bin");
        ASSERT_EQ (run ({ "--model", net, "--payload", payload, "--dump-results", results, input, own }), success);
        // The first render used no --block option and this one uses 100, so the test also shows
        // that each stored result is applied at the hop it came from, however the audio is cut
        // into blocks.
        ASSERT_EQ (run ({ "--model", net, "--payload", payload, "--results", results, "--block", "100", input, replayed }), success);

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> a (formats.createReaderFor (juce::File (own)));
        std::unique_ptr<juce::AudioFormatReader> b (formats.createReaderFor (juce::File (replayed)));
        ASSERT_TRUE (a && b);
        juce::AudioBuffer<float> x (1, (int) a->lengthInSamples), y (1, (int) b->lengthInSamples);
        a->read (&x, 0, x.getNumSamples(), 0, true, true);
        b->read (&y, 0, y.getNumSamples(), 0, true, true);
        // For Lite the first 3 * 384 = 1152 samples, 24 ms at 48 kHz, are left out of the
        // comparison. Full is compared from sample 0 with a tolerance of 0, which means equality.
        const int settled = net == "full" ? 0 : 3 * 384;
        for (int i = settled; i < x.getNumSamples(); ++i)
            ASSERT_NEAR (x.getSample (0, i), y.getSample (0, i), net == "full" ? 0.0f : 1e-6f) << net << " " << i;
    }

    // A file that is not a whole number of result vectors is refused.
    const auto odd = scratch.path ("odd.bin");
    // Seven bytes are not even a whole number of float32 values. One Full result takes 128 * 4 =
    // 512 bytes, so the size of a valid file is a multiple of 512.
    juce::File (odd).replaceWithData ("abcdefg", 7);
    std::string message;
    EXPECT_EQ (run ({ "--model", "full", "--payload", writePayload (scratch, "full"), "--results", odd, input, scratch.path ("never.wav") }, &message),
               badInputFile);
    // The message has to name the vector length of the chosen model. It is 128 for Full, while
    // Lite's dumps hold 25 values per hop, so a mix-up of the two shows here.
    EXPECT_NE (message.find ("float32 results of 128 values"), std::string::npos) << message;
}

TEST (Render, Errors)
{
    Scratch scratch;
    const auto input = scratch.path ("in.wav");
    writeWav (input, 48000, 0.2);
    // 22050 Hz is a rate the model does not run at. The file is valid audio, so with --no-resample
    // the rate is the only reason left to refuse it.
    const auto slow = scratch.path ("slow.wav");
    writeWav (slow, 22050, 0.2);
    const auto payload = writePayload (scratch, "full");
    const auto notAudio = scratch.path ("junk.wav");
    juce::File (notAudio).replaceWithText ("not a wav file");
    const auto out = scratch.path ("out.wav");

    // message is a part of the text to look for. An empty string is found in any text, so the rows
    // with "" check the code alone; they are the usage errors, for which run() passes no text
    // back.
    struct Case
    {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // The first five rows stop at the arguments: one path instead of two, an unknown model, an
    // amount and a block size out of range, and two sources for the model at once. The next three
    // stop at the input. The last three reach the model: audio offered as a payload, Full's
    // payload offered to Lite, and a payload offered as a container.
    const Case cases[] = {
        { { input }, usageError, "" },
        { { "--model", "huge", input, out }, usageError, "" },
        { { "--amount", "121", input, out }, usageError, "" },
        { { "--block", "0", input, out }, usageError, "" },
        { { "--payload", payload, "--container", payload, input, out }, usageError, "" },
        { { "--payload", payload, scratch.path ("missing.wav"), out }, badInputFile, "cannot read" },
        { { "--payload", payload, notAudio, out }, badInputFile, "cannot read" },
        { { "--no-resample", "--payload", payload, slow, out }, rateNotSupported, "32000, 44100, 48000, 88200, 96000" },
        { { "--payload", input, input, out }, modelRejected, "rejected" },
        { { "--model", "lite", "--payload", payload, input, out }, modelRejected, "Lite model was rejected" },
        { { "--container", payload, input, out }, modelRejected, "rejected" },
    };
    for (const auto& c : cases)
    {
        std::string message;
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ (run (c.args, &message), c.code) << joined << ": " << message;
        EXPECT_NE (message.find (c.message), std::string::npos) << message;
        // The rows share one output path, and none may create it. A file left by one row would
        // fail this check in the later rows as well.
        EXPECT_FALSE (juce::File (out).exists()) << "nothing is written on an error";
    }
}

TEST (Render, HeaderLengthBeyondTheFileAndChannelsRenderedAlike)
{
    Scratch scratch;
    const auto payload = writePayload (scratch, "lite");

    // 50 frames of 16-bit mono under a header that announces 2^31 bytes: the render reads no more frames
    // than the file's bytes could hold.
    juce::MemoryOutputStream wav;
    wav.write ("RIFF", 4);
    // The RIFF length fits the file that is really there: 36 bytes of header after this field and
    // 50 frames of 2 bytes. Only the data chunk's length further down is false.
    wav.writeInt (36 + 100);
    wav.write ("WAVEfmt ", 8);
    wav.writeInt (16);
    wav.writeShort (1);
    wav.writeShort (1);
    wav.writeInt (48000);
    // Bytes per second, 48000 frames of 2 bytes. The next two fields, 2 bytes per frame and 16
    // bits per sample, agree with it, so the format itself gives no reason for refusal.
    wav.writeInt (96000);
    wav.writeShort (2);
    wav.writeShort (16);
    wav.write ("data", 4);
    // 0x7ffffff0 is 2147483632 bytes, at 2 bytes a frame 1073741816 frames, the number the message
    // below must quote.
    wav.writeInt (0x7ffffff0);
    for (int i = 0; i < 50; ++i)
        wav.writeShort ((short) (1000 * (i % 7)));
    const auto shortFile = scratch.path ("short.wav");
    juce::File (shortFile).replaceWithData (wav.getData(), wav.getDataSize());
    const auto shortOut = scratch.path ("short-out.wav");
    std::string message;
    // damagedInput reports a problem but does not mean that nothing was written: the frames
    // present are rendered first, and the output is opened and checked below.
    ASSERT_EQ (run ({ "--model", "lite", "--payload", payload, shortFile, shortOut }, &message), damagedInput);
    EXPECT_NE (message.find ("promises 1073741816 frames, the file holds 50"), std::string::npos) << message;
    juce::WavAudioFormat format;
    // The format takes over the stream: the reader owns it on success, and the last argument has
    // it deleted if opening fails.
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (juce::File (shortOut).createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    // The frames present, not the 2^30 announced.
    EXPECT_EQ (reader->lengthInSamples, 50);

    // Every channel of a file starts from the same engine state, so equal channels come out equal.
    const auto stereo = scratch.path ("stereo.wav");
    {
        // The braces around this part end the life of the writer and the mono reader before the
        // render starts. The stereo file's header is complete only when its writer has been
        // destroyed.
        writeWav (scratch.path ("mono.wav"), 48000, 1.0, 1);
        std::unique_ptr<juce::AudioFormatReader> mono (format.createReaderFor (juce::File (scratch.path ("mono.wav")).createInputStream().release(), true));
        ASSERT_NE (mono, nullptr);
        juce::AudioBuffer<float> both (2, (int) mono->lengthInSamples);
        mono->read (&both, 0, both.getNumSamples(), 0, true, true);
        // The copy makes both channels equal bit for bit whatever the reader put in the second
        // one. A difference in the output can then come only from the rendering.
        both.copyFrom (1, 0, both, 0, 0, both.getNumSamples());
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (juce::File (stereo).createOutputStream().release(), 48000, 2, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (both, 0, both.getNumSamples());
    }
    const auto stereoOut = scratch.path ("stereo-out.wav");
    ASSERT_EQ (run ({ "--model", "lite", "--payload", payload, stereo, stereoOut }), success);
    reader.reset (format.createReaderFor (juce::File (stereoOut).createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> after (2, (int) reader->lengthInSamples);
    reader->read (&after, 0, after.getNumSamples(), 0, true, true);
    for (int i = 0; i < after.getNumSamples(); ++i)
        ASSERT_EQ (after.getSample (0, i), after.getSample (1, i)) << "sample " << i;
}

//==============================================================================
// Formats, rates, damaged headers and the command line.

namespace
{
using Channels = std::vector<std::vector<float>>;

// Decoded audio with one vector per channel. frames() looks at the first channel only, so the
// channels must have equal length. A default object, with rate 0 and no channels, has 0 frames and
// is what readAudio returns for a file it cannot open.
struct Audio
{
    double rate = 0;
    Channels channels;
    size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

/** Writes audio in the format the file name's extension chooses, as the renderer does. */
void writeAudio (const std::string& path, const Audio& audio, int bits)
{
    juce::File file (path);
    // As in writeWav, an older file has to go first or the new one would be appended to it.
    // Several tests write one path again and again.
    file.deleteFile();
    auto format = createFormatForOutput (file.getFileName());
    ASSERT_NE (format, nullptr) << path;
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (file.createOutputStream().release(), audio.rate, (unsigned) audio.channels.size(), bits, {}, 0));
    ASSERT_NE (writer, nullptr) << path;
    std::vector<const float*> pointers;
    for (const auto& c : audio.channels)
        pointers.push_back (c.data());
    // pointers only borrows the channel data, which stays valid because audio outlives the call.
    // The writer and its stream close when the function returns.
    ASSERT_TRUE (writer->writeFromFloatArrays (pointers.data(), (int) pointers.size(), (int) audio.frames()));
}

Audio readAudio (const std::string& path)
{
    juce::AudioFormatManager formats;
    // The readers registered here are the renderer's own set, so tests open files with the same
    // decoders as the tool. The older tests above use JUCE's basic formats instead.
    registerReadableFormats (formats);
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (path)));
    Audio audio;
    if (reader == nullptr)
        return audio;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    audio.rate = reader->sampleRate;
    // Each channel is copied out by its begin and end pointers, since buffer is destroyed on
    // return.
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        audio.channels.emplace_back (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + buffer.getNumSamples());
    return audio;
}

Audio sine (double rate, double seconds, double frequency, float level, int channels = 1)
{
    Audio audio { rate, {} };
    for (int ch = 0; ch < channels; ++ch)
    {
        // lround keeps a length that is not whole at the nearest count: 12345 Hz for 0.5 s is
        // 6172.5 frames and gives 6173. Tests compare with source.frames(), so they never have to
        // repeat this calculation.
        std::vector<float> c ((size_t) std::lround (rate * seconds));
        for (size_t i = 0; i < c.size(); ++i)
            c[i] = level * (float) std::sin (2 * M_PI * frequency * (double) i / rate + ch);
        audio.channels.push_back (std::move (c));
    }
    return audio;
}

// Looks a format up by its display name in the renderer's own table. A name that is not listed
// counts as unreadable, so a test skips that format instead of failing.
bool canRead (const std::string& name)
{
    for (const auto& f : fileFormats())
        if (f.name == name)
            return f.canRead;
    return false;
}

/** The frequency of a sine from its upward zero crossings (interpolated), over the middle of the signal. */
double sineFrequency (const std::vector<float>& x, double rate)
{
    double first = -1, last = -1;
    // Starts at -1 because the first crossing only opens the first cycle: five crossings enclose
    // four cycles. If these lie 400 samples apart at 44100 Hz, the result is 4 * 44100 / 400 = 441
    // Hz.
    int cycles = -1;
    for (size_t i = x.size() / 10; i + 1 < x.size() - x.size() / 10; ++i)
        if (x[i] < 0 && x[i + 1] >= 0)
        {
            // A straight line between the two samples gives the crossing to a fraction of a
            // sample. With x[i] = -0.1 and x[i + 1] = 0.3 it lies at i + 0.1 / 0.4 = i + 0.25.
            // Counting whole samples would be too coarse for the 0.1 % limits in the tests.
            last = (double) i + x[i] / (x[i] - x[i + 1]);
            if (first < 0)
                first = last;
            ++cycles;
        }
    // Fewer than two crossings enclose no full cycle, and last - first would be 0. The function
    // then returns 0, which fails a comparison with a real frequency.
    return cycles > 0 ? cycles * rate / (last - first) : 0.0;
}

double rmsDb (const std::vector<float>& x)
{
    double sum = 0;
    // The first and last tenth are left out so that fade-in, padding or filter ringing at the ends
    // does not shift the level. A sine of level 0.5 has a mean square of 0.125, which reads about
    // -9.0 dB.
    const size_t from = x.size() / 10, to = x.size() - x.size() / 10;
    for (size_t i = from; i < to; ++i)
        sum += (double) x[i] * x[i];
    return 10 * std::log10 (sum / (double) (to - from));
}

/** A WAV file byte by byte: chunks in the order given, the RIFF size as written. */
juce::MemoryBlock wavBytes (std::initializer_list<std::pair<std::string, juce::MemoryBlock>> chunks, const char* riff = "RIFF")
{
    juce::MemoryOutputStream body;
    body.write ("WAVE", 4);
    for (const auto& [id, data] : chunks)
    {
        body.write (id.data(), 4);
        body.write (data.getData(), data.getSize()); // the chunk's own length field leads its data
    }
    juce::MemoryOutputStream out;
    out.write (riff, 4);
    // The RIFF length counts the "WAVE" tag and all chunk bytes as written. It is honest even
    // where a chunk lies about its own length, so a test changes one thing at a time.
    out.writeInt ((int) body.getDataSize());
    out << body.getMemoryBlock();
    return out.getMemoryBlock();
}

/** A chunk body: its length field as given, then the bytes. */
juce::MemoryBlock chunk (juce::uint32 declaredLength, const juce::MemoryBlock& bytes)
{
    juce::MemoryOutputStream out;
    // declaredLength is written as given and is not checked against bytes. That gap between the
    // promised and the real length is what the damaged files are made of.
    out.writeInt ((int) declaredLength);
    out << bytes;
    return out.getMemoryBlock();
}

juce::MemoryBlock pcmFormat (int channels, int rate, int bits)
{
    juce::MemoryOutputStream out;
    // The body is 16 bytes long with format tag 1, integer PCM. For 2 channels at 48000 Hz and 16
    // bits the derived fields are 192000 bytes per second and 4 bytes per frame.
    out.writeShort (1);
    out.writeShort ((short) channels);
    out.writeInt (rate);
    out.writeInt (rate * channels * bits / 8);
    out.writeShort ((short) (channels * bits / 8));
    out.writeShort ((short) bits);
    return out.getMemoryBlock();
}

// A sawtooth of 50 samples from -7000 to 7700 in steps of 300, two bytes each, so ramp16 (200)
// gives 400 bytes. The count is in samples: as stereo the same bytes make 100 frames.
juce::MemoryBlock ramp16 (int samples)
{
    juce::MemoryOutputStream out;
    for (int i = 0; i < samples; ++i)
        out.writeShort ((short) (300 * (i % 50) - 7000));
    return out.getMemoryBlock();
}
} // namespace

TEST (Render, EveryFormatInAndOut)
{
    // Each format the build reads, rendered transparently (amount 0) into each it writes: rate, channels
    // and length kept, and the lossless ones keep the samples to their resolution.
    Scratch scratch;
    const auto source = sine (44100, 0.25, 440, 0.5f, 2);
    struct In
    {
        std::string format, name;
        int bits;
        float tolerance;
    };
    const In inputs[] = { { "WAV", "in16.wav", 16, 1.0e-4f }, { "WAV", "in32.wav", 32, 1.0e-6f }, { "AIFF", "in.aiff", 24, 1.0e-6f }, { "FLAC", "in.flac", 24, 1.0e-6f }, { "Ogg Vorbis", "in.ogg", 32, 0.05f } };
    const std::pair<std::string, float> outputs[] = { { "out.wav", 1.0e-6f }, { "out.aif", 1.0e-6f }, { "out.flac", 1.0e-6f }, { "out.ogg", 0.05f } };

    for (const auto& in : inputs)
    {
        if (! canRead (in.format))
            continue; // a build without this codec says so in --help
        const auto inPath = scratch.path (in.name);
        writeAudio (inPath, source, in.bits);
        // Outputs are compared with the input as decoded, not with source. Rounding to 16 bits or
        // the loss of an Ogg encode happened before the render and so does not count against it.
        const auto original = readAudio (inPath);
        ASSERT_EQ (original.frames(), source.frames()) << in.name;

        for (const auto& [outName, tolerance] : outputs)
        {
            const auto outPath = scratch.path (outName);
            // No writer for this extension means that the codec is not in this build, and the pair
            // is skipped. The same test on the writing side as canRead on the reading side.
            if (createFormatForOutput (outName) == nullptr)
                continue;
            std::string summary;
            ASSERT_EQ (run ({ "--model", "lite", "--payload", writePayload (scratch, "lite"), "--amount", "0", inPath, outPath }, &summary), success)
                << in.name << " -> " << outName << ": " << summary;
            const auto out = readAudio (outPath);
            EXPECT_EQ (out.rate, 44100.0) << in.name << " -> " << outName;
            ASSERT_EQ (out.channels.size(), 2u) << in.name << " -> " << outName;
            ASSERT_EQ (out.frames(), original.frames()) << in.name << " -> " << outName;
            // The coarser of the two formats sets the limit, and outputs other than WAV get one
            // 24-bit step, 1 / 8388608, on top. From in32.wav to out.aif that is 1.0e-6 + 1.2e-7;
            // with Ogg on either side it is about 0.05.
            const float allowed = std::max (in.tolerance, tolerance) + (outName == "out.wav" ? 0.0f : 1.0f / 8388608.0f);
            float worst = 0;
            for (int ch = 0; ch < 2; ++ch)
                for (size_t i = 0; i < out.frames(); ++i)
                    worst = std::max (worst, std::abs (out.channels[(size_t) ch][i] - original.channels[(size_t) ch][i]));
            EXPECT_LE (worst, allowed) << in.name << " -> " << outName;
        }
    }

    // MP3 is read only: a 0.3 s 440 Hz sine at -6 dBFS, encoded at 64 kbit/s (with the encoder's padding).
    const auto mp3 = std::string (QM_FIXTURE_DIR) + "/render/sine-440hz-44100.mp3";
    const auto fromMp3 = scratch.path ("from-mp3.wav");
    ASSERT_EQ (run ({ "--model", "lite", "--payload", writePayload (scratch, "lite"), "--amount", "0", mp3, fromMp3 }), success);
    const auto decoded = readAudio (fromMp3);
    EXPECT_EQ (decoded.rate, 44100.0);
    EXPECT_EQ (decoded.frames(), readAudio (mp3).frames());
    // 0.3 s at 44100 Hz is 13230 frames. The encoder's padding can only add to that, so this is a
    // lower bound, while the line above ties the output's length to what the decoder delivers.
    EXPECT_GE (decoded.frames(), 13230u);
    // 0.44 Hz is 0.1 % of 440 Hz. A wrong sample rate anywhere between the decoder and the output
    // would shift the pitch by far more.
    EXPECT_NEAR (sineFrequency (decoded.channels.at (0), 44100), 440.0, 0.44);

    // What cannot be written is named with the formats that can; nothing is written.
    std::string message;
    EXPECT_EQ (run ({ "--model", "lite", "--payload", writePayload (scratch, "lite"), scratch.path ("in16.wav"), scratch.path ("out.mp3") }, &message), cannotWrite);
    EXPECT_NE (message.find ("WAV (.wav .wave)"), std::string::npos) << message;
    EXPECT_FALSE (juce::File (scratch.path ("out.mp3")).exists());
    // AIFF itself can be written, as the loop above shows with out.aif. It is the combination with
    // 32 bits that is refused, and the message has to name that option.
    EXPECT_EQ (run ({ "--model", "lite", "--bits", "32", scratch.path ("in16.wav"), scratch.path ("x.aiff") }, &message), cannotWrite);
    EXPECT_NE (message.find ("--bits 32"), std::string::npos) << message;
}

TEST (Render, RatesTheModelDoesNotRunAtAreConvertedAndBack)
{
    // A sine through the transparent engine (amount 0) at rates the Full model does not run at: the output
    // has the input's rate and length, and the sine keeps its level within 0.1 dB and its frequency
    // within 0.1 %.
    if (! canResample())
        GTEST_SKIP() << "this build cannot convert rates";
    Scratch scratch;
    const auto payload = writePayload (scratch, "full");
    struct Case
    {
        double rate, rendered;
    };
    // Rates below 32000 Hz are rendered at 32000 and those above 96000 at 96000. 12345 Hz is there
    // for its awkward ratio: against 32000 it reduces only to 2469 / 6400, where 16000 gives 1 /
    // 2.
    for (const auto c : { Case { 8000, 32000 }, Case { 11025, 32000 }, Case { 16000, 32000 }, Case { 22050, 32000 }, Case { 24000, 32000 }, Case { 12345, 32000 }, Case { 176400, 96000 }, Case { 192000, 96000 } })
    {
        SCOPED_TRACE (c.rate);
        const auto in = scratch.path ("in.wav"), out = scratch.path ("out.wav");
        // The tone is 1000 Hz for each rate listed, because rate / 5 is smaller only below 5000
        // Hz. That term keeps the tone well under half the sample rate if a lower rate is added.
        const auto source = sine (c.rate, 0.5, std::min (1000.0, c.rate / 5), 0.5f);
        writeAudio (in, source, 32);
        std::string summary;
        // No --model is given and the payload is Full's, so this also depends on Full being the
        // default model.
        ASSERT_EQ (run ({ "--payload", payload, "--amount", "0", in, out }, &summary), success) << summary;
        EXPECT_NE (summary.find ("(rendered at " + juce::String (c.rendered, 0).toStdString() + " Hz)"), std::string::npos) << summary;
        const auto rendered = readAudio (out);
        EXPECT_EQ (rendered.rate, c.rate);
        ASSERT_EQ (rendered.frames(), source.frames());
        EXPECT_NEAR (rmsDb (rendered.channels[0]), rmsDb (source.channels[0]), 0.1);
        // The reference frequency is measured on the source with the same function, so any small
        // error of the method is on both sides and cancels out.
        const double f = sineFrequency (source.channels[0], c.rate);
        EXPECT_NEAR (sineFrequency (rendered.channels[0], c.rate), f, f * 0.001);
    }

    // --no-resample keeps the old answer.
    const auto in = scratch.path ("in.wav");
    std::string message;
    // in.wav still holds the last round's 192000 Hz file, a rate that was just accepted with
    // conversion. The option alone turns it into an error.
    EXPECT_EQ (run ({ "--payload", payload, "--no-resample", in, scratch.path ("no.wav") }, &message), rateNotSupported);
    EXPECT_FALSE (juce::File (scratch.path ("no.wav")).exists());

    // Seconds of three channels, decoded in several pieces and converted side by side, come back sample
    // for sample within the conversion's precision, each channel in its own place (the sines differ in
    // phase from channel to channel). The first and last few milliseconds hold the filters' ringing.
    const auto three = sine (22050, 4.0, 440, 0.5f, 3);
    writeAudio (in, three, 32);
    ASSERT_EQ (run ({ "--payload", payload, "--amount", "0", "--block", "300", in, scratch.path ("three.wav") }, &message), success) << message;
    const auto back = readAudio (scratch.path ("three.wav"));
    ASSERT_EQ (back.channels.size(), 3u);
    ASSERT_EQ (back.frames(), three.frames());
    for (size_t ch = 0; ch < 3; ++ch)
        for (size_t i = 1000; i + 1000 < three.frames(); ++i)
            ASSERT_NEAR (back.channels[ch][i], three.channels[ch][i], 1.0e-4f) << "channel " << ch << ", sample " << i;
}

TEST (Render, SpeechAt16kHzGainsAsMuchAsAt48kHz)
{
    // The reverberant room fixture, and the same recording at 16 kHz: the built-in Lite model's SI-SDR
    // gain over the input is within 0.3 dB of the same render at 48 kHz.
    if (! canResample() || pse::getEmbeddedContainer (pse::QMModelKind::lite).size == 0)
        GTEST_SKIP() << "needs rate conversion and the built-in models";
    // Reads headerless 16-bit samples, low byte first, and scales them so that -32768 becomes -1.
    // A missing file gives an empty vector, which the check on input48 below catches before any
    // division.
    const auto readS16 = [] (const std::string& name)
    {
        juce::MemoryBlock block;
        juce::File (std::string (QM_FIXTURE_DIR) + "/dereverb/" + name).loadFileAsData (block);
        juce::MemoryInputStream in (block, false);
        std::vector<float> x (block.getSize() / 2);
        for (auto& v : x)
            v = (float) in.readShort() / 32768.0f;
        return x;
    };
    // SI-SDR scales ref to fit est best and calls the rest noise, so a change of level alone
    // neither helps nor hurts. With ref = (1, 0) and est = (2, 1) the factor is 2, target is 4,
    // noise is 1 and the result is 6.0 dB. est must be at least as long as ref.
    const auto siSdr = [] (const std::vector<float>& est, const std::vector<float>& ref)
    {
        double dot = 0, rr = 0;
        for (size_t i = 0; i < ref.size(); ++i)
        {
            dot += (double) est[i] * ref[i];
            rr += (double) ref[i] * ref[i];
        }
        double target = 0, noise = 0;
        for (size_t i = 0; i < ref.size(); ++i)
        {
            const double t = dot / rr * ref[i];
            target += t * t;
            noise += (est[i] - t) * (est[i] - t);
        }
        return 10 * std::log10 (target / noise);
    };

    Scratch scratch;
    const auto input48 = readS16 ("room_48000_input.s16"), target48 = readS16 ("room_48000_target.s16");
    ASSERT_FALSE (input48.empty());
    // Renders the recording at one rate and returns how many dB the output is better than the
    // input. At 16 kHz input and target are both converted first, so the score compares signals of
    // the same rate and band. The lambda uses EXPECT because ASSERT needs a function that returns
    // nothing.
    const auto gainAt = [&] (double rate)
    {
        const auto input = rate == 48000 ? input48 : resample (input48, 48000, rate);
        const auto target = rate == 48000 ? target48 : resample (target48, 48000, rate);
        const auto in = scratch.path ("room.wav"), out = scratch.path ("room-out.wav");
        writeAudio (in, { rate, { input } }, 32);
        // No --payload or --container is given, so the built-in model is used. That is why the
        // test is skipped when the embedded container is empty.
        EXPECT_EQ (run ({ "--model", "lite", in, out }), success);
        const auto rendered = readAudio (out);
        return siSdr (rendered.channels.at (0), target) - siSdr (input, target);
    };
    const double at48 = gainAt (48000), at16 = gainAt (16000);
    // The model has to gain something at 48 kHz first. Otherwise two renders that do nothing would
    // agree perfectly on the next line.
    EXPECT_GT (at48, 0.2);
    EXPECT_NEAR (at16, at48, 0.3) << "48 kHz: " << at48 << " dB, 16 kHz: " << at16 << " dB";
}

TEST (Render, DamagedHeadersRenderWhatTheFileHolds)
{
    // Each file renders the frames it holds (no padding, nothing read past the end), says so when the header
    // promised more, and never writes more than a few times the bytes it read.
    Scratch scratch;
    const auto payload = writePayload (scratch, "lite");
    const auto mono = pcmFormat (1, 48000, 16), stereo = pcmFormat (2, 48000, 16);
    const auto samples = ramp16 (200);
    // 400 - 3 = 397 bytes. At 4 bytes per stereo frame that is 99 whole frames and one byte over,
    // and the table below expects 99.
    juce::MemoryBlock cut (samples.getData(), samples.getSize() - 3); // 98 stereo frames and a half

    juce::MemoryBlock rf64Size;
    {
        juce::MemoryOutputStream ds64;
        // The length of the ds64 body: three 64-bit sizes and a 32-bit count, 3 * 8 + 4 = 28. The
        // block leads with its own length because wavBytes writes only the chunk's name.
        ds64.writeInt (28);
        ds64.writeInt64 (1 << 30);
        ds64.writeInt64 (1000000000); // data bytes promised
        ds64.writeInt64 (500000000);
        ds64.writeInt (0);
        rf64Size = ds64.getMemoryBlock();
    }
    juce::MemoryBlock aiff;
    {
        // 200 frames promised, 60 there.
        juce::MemoryOutputStream a;
        a.write ("FORM", 4);
        // The FORM length describes the bytes that really follow: the "AIFF" tag (4), the COMM
        // chunk (8 + 18), the head of SSND (8 + 8) and 60 samples of 2 bytes.
        a.writeIntBigEndian (4 + 26 + 16 + 120);
        a.write ("AIFFCOMM", 8);
        a.writeIntBigEndian (18);
        a.writeShortBigEndian (1);
        a.writeIntBigEndian (200);
        a.writeShortBigEndian (16);
        // AIFF stores the sample rate as an 80-bit floating point number, hence ten raw bytes
        // instead of an integer write.
        const juce::uint8 rate48k[10] = { 0x40, 0x0e, 0xbb, 0x80, 0, 0, 0, 0, 0, 0 };
        a.write (rate48k, 10);
        a.write ("SSND", 4);
        // Announces the 8 bytes of offset and block size plus 200 frames of 2 bytes, while only
        // 120 bytes of samples follow. It agrees with the 200 in COMM, so both counts in the file
        // make the same false promise.
        a.writeIntBigEndian (8 + 400);
        a.writeIntBigEndian (0);
        a.writeIntBigEndian (0);
        for (int i = 0; i < 60; ++i)
            a.writeShortBigEndian ((short) (100 * i));
        aiff = a.getMemoryBlock();
    }
    // The same with an instrument chunk after the samples that claims 4 GB: JUCE's own chunk walk once tried
    // to allocate it (and crashed the render of a 105-byte file found by the fuzzer).
    juce::MemoryBlock aiffInstrument (aiff);
    {
        // Its sound chunk made to end where its 60 frames do, and the instrument chunk after it.
        auto* bytes = static_cast<juce::uint8*> (aiffInstrument.getData());
        const juce::uint8 soundLength[4] = { 0, 0, 0, 8 + 120 };
        // The offset skips the FORM header with its tag (12), the COMM chunk (26) and the name
        // "SSND" (4) to reach the length field. With the old length of 408 the appended chunk
        // would lie inside the sound data and would not be seen as a chunk.
        std::memcpy (bytes + 12 + 26 + 4, soundLength, 4);
        juce::MemoryOutputStream inst;
        inst.write ("INST", 4);
        inst.writeIntBigEndian ((int) 0xfffffff0);
        inst.writeRepeatedByte (0xff, 20);
        aiffInstrument.append (inst.getData(), inst.getDataSize());
    }
    juce::MemoryBlock hugeFormat;
    {
        // The fuzzer's find: 47 channels, a sample size over 64 bits (so JUCE works out 0 bits per sample) and
        // 7.9 MB of data promised in a 397-byte file. It once rendered 45 s of 47 silent channels.
        juce::MemoryOutputStream f;
        f.writeShort (1);
        f.writeShort (47);
        f.writeInt (44100);
        f.writeInt (176400);
        f.writeShort (4);
        f.writeShort ((short) 0xffff);
        hugeFormat = f.getMemoryBlock();
    }

    struct Case
    {
        std::string name;
        juce::MemoryBlock bytes;
        int code;
        juce::int64 frames; // written, or -1 for nothing
        std::string message;
    };
    // Lengths of 0 and 0xffffffff are taken as not known, so the file's 200 frames are a success
    // and not a broken promise. A real but too large length gives damagedInput with the frames
    // present. badInputFile is left for files from which no frame can be taken, and those write
    // nothing.
    const Case cases[] = {
        { "declares 2^31 bytes", wavBytes ({ { "fmt ", chunk (16, mono) }, { "data", chunk (0x7ffffff0, samples) } }), damagedInput, 200, "promises 1073741816 frames, the file holds 200" },
        { "declares no data", wavBytes ({ { "fmt ", chunk (16, mono) }, { "data", chunk (0, samples) } }), success, 200, "" },
        { "streamed (0xFFFFFFFF)", wavBytes ({ { "fmt ", chunk (16, mono) }, { "data", chunk (0xffffffff, samples) } }), success, 200, "" },
        { "data before format", wavBytes ({ { "data", chunk (400, samples) }, { "fmt ", chunk (16, mono) } }), success, 200, "" },
        { "cut in a frame", wavBytes ({ { "fmt ", chunk (16, stereo) }, { "data", chunk (400, cut) } }), damagedInput, 99, "promises 100 frames, the file holds 99" },
        { "RF64 promising 1 GB", wavBytes ({ { "ds64", rf64Size }, { "fmt ", chunk (16, mono) }, { "data", chunk (0xffffffff, samples) } }, "RF64"), damagedInput, 200, "the file holds 200" },
        { "AIFF promising 200 frames", aiff, damagedInput, 60, "promises 200 frames, the file holds 60" },
        { "AIFF with an instrument chunk of 4 GB", aiffInstrument, damagedInput, 60, "promises 200 frames, the file holds 60" },
        { "47 channels of 0 bits", wavBytes ({ { "fmt ", chunk (16, hugeFormat) }, { "data", chunk (7900000, juce::MemoryBlock (333, true)) } }), badInputFile, -1, "no readable samples" },
        { "no format chunk", wavBytes ({ { "data", chunk (400, samples) } }), badInputFile, -1, "no usable format chunk" },
        { "empty", juce::MemoryBlock(), badInputFile, -1, "cannot read" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The extension follows the bytes, so that an AIFF case is not offered to the reader under
        // a .wav name.
        const auto in = scratch.path (c.name.substr (0, 4) == "AIFF" ? "in.aiff" : "in.wav"), out = scratch.path ("out.wav");
        juce::File (in).replaceWithData (c.bytes.getData(), c.bytes.getSize());
        // The cases share one output path. Without the delete, a case that must write nothing
        // would find the file of the case before it.
        juce::File (out).deleteFile();
        std::string message;
        EXPECT_EQ (run ({ "--model", "lite", "--payload", payload, in, out }, &message), c.code) << message;
        EXPECT_NE (message.find (c.message), std::string::npos) << message;
        if (c.frames < 0)
        {
            EXPECT_FALSE (juce::File (out).exists());
            continue;
        }
        EXPECT_EQ ((juce::int64) readAudio (out).frames(), c.frames);
        // The files are only a few hundred bytes long, so the factor has to leave room for the
        // output's header and wider samples. It still catches an output padded to the promised
        // length, which would be millions of times larger.
        EXPECT_LE (juce::File (out).getSize(), 64 * (juce::int64) c.bytes.getSize());
    }

    // A FLAC file cut short: what decodes is rendered, not the header's count padded with silence.
    if (canRead ("FLAC"))
    {
        const auto whole = scratch.path ("whole.flac"), cutFlac = scratch.path ("cut.flac"), out = scratch.path ("out.wav");
        juce::Random random (5);
        Audio noise { 48000, { std::vector<float> (48000) } };
        // Noise hardly compresses, so its bytes are spread evenly over the frames and half of the
        // file holds roughly half of them, near 24000. A tone or silence would make that share
        // unpredictable.
        for (auto& v : noise.channels[0])
            v = random.nextFloat() - 0.5f;
        writeAudio (whole, noise, 16);
        juce::MemoryBlock bytes;
        juce::File (whole).loadFileAsData (bytes);
        bytes.setSize (bytes.getSize() / 2);
        juce::File (cutFlac).replaceWithData (bytes.getData(), bytes.getSize());
        std::string message;
        EXPECT_EQ (run ({ "--model", "lite", "--payload", payload, "--bits", "16", cutFlac, out }, &message), damagedInput) << message;
        EXPECT_NE (message.find ("promises 48000 frames"), std::string::npos) << message;
        const auto frames = readAudio (out).frames();
        // The range is wide because the cut falls inside a FLAC frame at a place that depends on
        // the encoder. Both ends still rule out the failures that matter: next to nothing decoded,
        // or the full 48000 frames padded with silence.
        EXPECT_GT (frames, 12000u);
        EXPECT_LT (frames, 30000u);
        EXPECT_LE (juce::File (out).getSize(), 2 * (juce::int64) bytes.getSize());
    }
}

TEST (Render, ClippingIsReportedAndNeverWraps)
{
    // Peaks of 1.5 through the transparent engine: float WAV keeps them, 16-bit output holds full scale.
    Scratch scratch;
    const auto payload = writePayload (scratch, "lite");
    const auto in = scratch.path ("loud.wav");
    // At 48000 Hz a 100 Hz cycle takes 480 samples, so its peaks fall on samples 120 and 360 and
    // the file really contains 1.5 and -1.5, up to float rounding.
    writeAudio (in, sine (48000, 0.1, 100, 1.5f), 32);
    struct Case
    {
        std::vector<std::string> extra;
        std::string note;
        float peak;
    };
    for (const auto& c : { Case { {}, "(kept above full scale in float)", 1.5f }, Case { { "--bits", "16" }, "(limited to full scale)", 1.0f } })
    {
        std::vector<std::string> args { "--model", "lite", "--payload", payload, "--amount", "0" };
        // The extra options go in front of the two paths, and for the float case this inserts
        // nothing.
        args.insert (args.end(), c.extra.begin(), c.extra.end());
        args.insert (args.end(), { in, scratch.path ("out.wav") });
        std::string summary;
        ASSERT_EQ (run (args, &summary), success);
        EXPECT_NE (summary.find ("clipped"), std::string::npos) << summary;
        EXPECT_NE (summary.find (c.note), std::string::npos) << summary;
        const auto out = readAudio (scratch.path ("out.wav"));
        float most = 0, least = 0;
        for (auto v : out.channels.at (0))
        {
            most = std::max (most, v);
            least = std::min (least, v);
        }
        // In 16 bits the largest positive value is 32767 / 32768, about 0.99997, so the tolerance
        // of 0.001 covers the missing step. Both signs are checked because the integer range is
        // not symmetrical.
        EXPECT_NEAR (most, c.peak, 1.0e-3f);
        EXPECT_NEAR (least, -c.peak, 1.0e-3f);
    }
}

TEST (Render, CommandLine)
{
    Scratch scratch;
    const auto payload = writePayload (scratch, "lite");
    // Runs the tool's whole command line in this process with string streams as its two outputs.
    // The caller says whether a terminal is present, so the progress bar can be tested without
    // one. out and err are replaced by each call, so a check sees only the latest run.
    const auto call = [] (std::vector<std::string> args, std::string& out, std::string& err, bool terminal = false)
    {
        std::ostringstream o, e;
        const int code = runCommandLine (args, o, e, terminal);
        out = o.str();
        err = e.str();
        return code;
    };
    std::string out, err;

    // --help and --version on standard output, status 0; help2man reads both.
    for (const std::string help : { "--help", "-h" })
    {
        ASSERT_EQ (call ({ help }, out, err), success);
        // rfind with position 0 can match only at the start of the text, so this means "begins
        // with", not "contains".
        EXPECT_EQ (out.rfind ("Usage: quillmar-render", 0), 0u) << out;
        for (const char* text : { "--model", "--amount", "--output-dir", "--suffix", "--jobs", "--quiet", "--no-resample", "--bits", "--timing", "--block", "--container", "--payload", "--results", "--dump-results", "--version", "Exit status:", "Examples:", "7  an input was damaged" })
            EXPECT_NE (out.find (text), std::string::npos) << text;
        EXPECT_TRUE (err.empty());
    }
    ASSERT_EQ (call ({ "--version" }, out, err), success);
    EXPECT_EQ (out.rfind (std::string ("quillmar-render ") + QM_PROJECT_VERSION + "\n", 0), 0u) << out;
    EXPECT_NE (out.find ("Lite model: "), std::string::npos) << out;
    EXPECT_EQ (call ({ "--bogus" }, out, err), usageError);
    EXPECT_NE (err.find ("unknown option --bogus"), std::string::npos) << err;

    // Several inputs into a folder and beside themselves, two at a time; one missing input does not stop
    // the others, and the status is its failure.
    const auto a = scratch.path ("a.wav"), b = scratch.path ("b.aiff");
    writeAudio (a, sine (48000, 0.3, 300, 0.3f), 16);
    writeAudio (b, sine (32000, 0.3, 300, 0.3f, 2), 24);
    const auto folder = scratch.path ("clean");
    // The folder "clean" does not exist yet; the tool has to create it. Each output keeps its
    // input's file name there, and with it the format, as b.aiff shows.
    ASSERT_EQ (call ({ "--model", "lite", "--payload", payload, "-j", "2", "-o", folder, a, b }, out, err), success) << err;
    // 0.3 s at 48000 Hz is 14400 frames.
    EXPECT_EQ (readAudio (folder + "/a.wav").frames(), 14400u);
    EXPECT_EQ (readAudio (folder + "/b.aiff").channels.size(), 2u);
    EXPECT_NE (out.find (a + " -> "), std::string::npos) << out;
    EXPECT_NE (out.find (b + " -> "), std::string::npos) << out;

    // The missing file stands between the two good ones, so b-clean.flac proves that the work went
    // on after the failure. "-clean" begins with a dash and must still be taken as the value of
    // --suffix and not as an option.
    ASSERT_EQ (call ({ "--model", "lite", "--payload", payload, "--suffix", "-clean", "--format", "flac", a, scratch.path ("none.wav"), b }, out, err), badInputFile);
    EXPECT_NE (err.find ("none.wav"), std::string::npos) << err;
    for (const auto* name : { "a-clean.flac", "b-clean.flac" })
        EXPECT_GT (readAudio (scratch.path (name)).frames(), 0u) << name;

    // An output that would replace its input is refused.
    EXPECT_EQ (call ({ "--model", "lite", "--payload", payload, "-o", scratch.folder.getFullPathName().toStdString(), a }, out, err), cannotWrite);
    EXPECT_NE (err.find ("would overwrite its input"), std::string::npos) << err;

    // The progress bar only where a terminal is; --quiet leaves only errors.
    ASSERT_EQ (call ({ "--model", "lite", "--payload", payload, a, scratch.path ("p.wav") }, out, err, true), success);
    EXPECT_NE (err.find ("x real time"), std::string::npos) << err;
    EXPECT_NE (err.find ("%"), std::string::npos) << err;
    ASSERT_EQ (call ({ "--model", "lite", "--payload", payload, a, scratch.path ("p.wav") }, out, err, false), success);
    EXPECT_TRUE (err.empty()) << err;
    EXPECT_NE (out.find ("0.30 s of audio at 48000 Hz"), std::string::npos) << out;
    // The terminal flag is true here as in the first of these three calls, so the silence comes
    // from -q and not from a missing terminal.
    ASSERT_EQ (call ({ "-q", "--model", "lite", "--payload", payload, a, scratch.path ("p.wav") }, out, err, true), success);
    EXPECT_TRUE (out.empty() && err.empty()) << out << err;

    // Usage errors of the new options.
    for (const std::vector<std::string> args : { std::vector<std::string> { a, b, scratch.path ("c.wav") },
                                                 { "-o", folder, "--suffix", "x", a },
                                                 { "-j", "0", "-o", folder, a },
                                                 { "--suffix", "a/b", a },
                                                 { "-o", folder, "-" },
                                                 { "-o", folder, a, scratch.path ("clean/a.wav") } })
        EXPECT_EQ (call (args, out, err), usageError) << err;
}

TEST (Render, MemoryDoesNotGrowWithTheFilesLength)
{
    // Minutes of 16-bit audio, whose samples as float would take more than 120 MB, rendered in a
    // fraction of that: the file passes through in pieces, at its own rate and through the rate
    // conversion, with an engine per channel. Stored neutral results stand in for the network, so that
    // the render takes a second or two.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory resident";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory resident";
#endif
#endif
    Scratch scratch;
    const auto payload = writePayload (scratch, "lite");
    const auto neutral = scratch.path ("neutral.bin");
    // The file stays empty, which is a whole number of result vectors, namely none. It is
    // therefore accepted, unlike the seven bytes in StoredResultsReplayTheNetwork.
    juce::File (neutral).create();

    struct Case
    {
        int rate, channels;
        double minutes;
    };
    for (const auto c : { Case { 48000, 2, 6.0 }, Case { 22050, 4, 6.0 } })
    {
        if (c.rate != 48000 && ! canResample())
            continue;
        // 17280000 frames for the stereo case and 7938000 for the one with four channels. As float
        // they take about 138 MB and 127 MB.
        const auto frames = (juce::int64) (c.rate * 60.0 * c.minutes);
        const auto input = scratch.path ("long.wav"), output = scratch.path ("long-out.wav");
        {
            juce::FileOutputStream wav { juce::File (input) };
            // Both cases use the same path and JUCE opens an existing file at its end. Going back
            // to 0 and truncating removes the first case's audio before the second is written.
            wav.setPosition (0);
            wav.truncate();
            const auto dataBytes = (int) (frames * c.channels * 2);
            wav.write ("RIFF", 4);
            wav.writeInt (36 + dataBytes);
            wav.write ("WAVEfmt ", 8);
            wav.writeInt (16);
            wav.writeShort (1);
            wav.writeShort ((short) c.channels);
            wav.writeInt (c.rate);
            wav.writeInt (c.rate * c.channels * 2);
            wav.writeShort ((short) (c.channels * 2));
            wav.writeShort (16);
            wav.write ("data", 4);
            wav.writeInt (dataBytes);
            // The input is written in pieces of 4096 frames. If the test built it in memory as a
            // whole, the process's peak would already be high before the render, and the render's
            // own use would disappear below it.
            std::vector<juce::int16> piece ((size_t) (4096 * c.channels));
            juce::uint32 noise = 1;
            for (juce::int64 pos = 0; pos < frames; pos += 4096)
            {
                for (auto& v : piece)
                    v = (juce::int16) ((int) ((noise = noise * 1664525u + 1013904223u) >> 20) - 2048);
                // The last piece may be short: 17280000 frames are 4218 full pieces and 3072
                // frames, so min keeps the data at the length the header gives.
                wav.write (piece.data(), (size_t) std::min ((juce::int64) 4096, frames - pos) * (size_t) c.channels * 2);
            }
            ASSERT_TRUE (wav.getStatus().wasOk());
        }

        // What the render adds to the process's peak (the whole test program is one process under Wine).
        const auto peakBefore = qm::platform::getPeakResidentBytes();
        ASSERT_GT (peakBefore, 0);
        std::string message;
        ASSERT_EQ (run ({ "--model", "lite", "--payload", payload, "--results", neutral, "--bits", "16", input, output }, &message), success) << message;
        // Only the header is needed for the length and channel count. Reading the samples, as
        // readAudio does, would hold them all as float and raise the very peak that is measured a
        // few lines down.
        std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (juce::File (output).createInputStream().release(), true));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->lengthInSamples, frames);
        EXPECT_EQ ((int) reader->numChannels, c.channels);

        const auto asFloat = frames * c.channels * (juce::int64) sizeof (float);
        // A peak never falls, so the difference counts only what rose above the highest use so
        // far, and is 0 if the render stayed below it.
        const auto added = qm::platform::getPeakResidentBytes() - peakBefore;
        // Half of the float size is about 69 MB for the first case and 64 MB for the second. A
        // render that held the whole file as float, even once, would need twice that.
        EXPECT_LT (added, asFloat / 2) << c.rate << " Hz: the render added " << added / 1000000 << " MB to the peak, the samples as float take " << asFloat / 1000000 << " MB";
    }
}

#if ! defined(_WIN32)
// Left out on Windows because the command uses cat and the single quotes of a POSIX shell. It
// starts the built tool as a separate process, unlike the tests above that call the code directly.
TEST (Render, StandardInputToStandardOutput)
{
    // In a pipe the output is the same WAV file as the one written to a file, and the summary goes to
    // standard error.
    Scratch scratch;
    const auto payload = writePayload (scratch, "lite");
    const auto in = scratch.path ("in.wav");
    writeAudio (in, sine (48000, 0.3, 300, 0.3f), 16);
    ASSERT_EQ (run ({ "--model", "lite", "--payload", payload, in, scratch.path ("file.wav") }), success);
    // The two dashes stand for standard input and standard output. The redirections keep sound and
    // text apart; a summary printed to standard output would end up inside pipe.wav.
    const auto command = "cat '" + in + "' | '" + QM_RENDER_TOOL + "' --model lite --payload '" + payload + "' - - > '" + scratch.path ("pipe.wav")
                         + "' 2> '" + scratch.path ("err.txt") + "'";
    ASSERT_EQ (std::system (command.c_str()), 0);
    // The comparison covers the header too, so the piped file must carry the same length fields as
    // the one written to disk.
    EXPECT_EQ (contents (scratch.path ("pipe.wav")), contents (scratch.path ("file.wav")));
    EXPECT_NE (juce::File (scratch.path ("err.txt")).loadFileAsString().indexOf ("0.30 s of audio"), -1);
}
#endif
