// quillmar-render on real WAV files: block-size independence, repeatability, dumps and its errors.
#include "QMRender.h"
#include "engine/model/GoldenFixtures.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

using namespace qm::render;

namespace
{
struct Scratch
{
    Scratch() { folder.createDirectory(); }
    ~Scratch() { folder.deleteRecursively(); }

    std::string path (const std::string& name) const { return folder.getChildFile (name).getFullPathName().toStdString(); }

    juce::File folder = juce::File::createTempFile ("quillmar-render-test");
};

/** A speech-like test signal: a gliding harmonic voice with syllable envelopes, plus a little noise. */
void writeWav (const std::string& path, double rate, double seconds, int channels = 1)
{
    const int n = (int) (rate * seconds);
    juce::AudioBuffer<float> audio (channels, n);
    juce::Random random (7);
    for (int ch = 0; ch < channels; ++ch)
    {
        double phase = 0;
        for (int i = 0; i < n; ++i)
        {
            const double t = i / rate;
            const double f0 = 140.0 + 40.0 * std::sin (2 * M_PI * 0.7 * t) + 10.0 * ch;
            phase += 2 * M_PI * f0 / rate;
            double v = 0;
            for (int h = 1; h <= 12; ++h)
                v += std::sin (h * phase) / h;
            const double envelope = std::pow (std::max (0.0, std::sin (2 * M_PI * 3.1 * t)), 2.0);
            audio.setSample (ch, i, (float) (0.2 * envelope * v + 0.002 * (random.nextFloat() - 0.5f)));
        }
    }

    juce::File file (path);
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate, (unsigned) channels, 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    writer->writeFromAudioSampleBuffer (audio, 0, n);
}

std::string writePayload (const Scratch& scratch, const std::string& net)
{
    const auto bytes = qmtest::Golden::payload (net);
    const auto path = scratch.path (net + ".payload");
    juce::File (path).replaceWithData (bytes.data(), bytes.size());
    return path;
}

juce::MemoryBlock contents (const std::string& path)
{
    juce::MemoryBlock block;
    juce::File (path).loadFileAsData (block);
    return block;
}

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

    for (const std::string net : { "full", "lite" })
    {
        const auto payload = writePayload (scratch, net);
        const auto reference = scratch.path (net + "-256.wav");
        ASSERT_EQ (run ({ "--model", net, "--payload", payload, input, reference }), success);

        const auto processed = contents (reference);
        ASSERT_NE (processed, contents (input)) << "the model changed the audio";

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
    ASSERT_EQ (run ({ "--model", "lite", "--payload", payload, "--timing", "inline", "--dump-features", scratch.path ("f.bin"),
                      "--dump-results", scratch.path ("r.bin"), "--dump-snapshots", scratch.path ("s.bin"), input, out }),
               success);

    const size_t hops = 44100 / 353;
    EXPECT_EQ (contents (scratch.path ("f.bin")).getSize(), hops * 384 * 4);
    EXPECT_EQ (contents (scratch.path ("r.bin")).getSize(), hops * 25 * 4);
    EXPECT_EQ (contents (scratch.path ("s.bin")).getSize(), hops * 24 * 4);

    // At amount 0 the output equals the input (32-bit float in, 32-bit float out).
    ASSERT_EQ (run ({ "--model", "lite", "--payload", payload, "--amount", "0", input, out }), success);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> a (formats.createReaderFor (juce::File (input)));
    std::unique_ptr<juce::AudioFormatReader> b (formats.createReaderFor (juce::File (out)));
    ASSERT_TRUE (a && b);
    ASSERT_EQ (a->numChannels, 2u);
    juce::AudioBuffer<float> x (2, (int) a->lengthInSamples), y (2, (int) b->lengthInSamples);
    a->read (&x, 0, x.getNumSamples(), 0, true, true);
    b->read (&y, 0, y.getNumSamples(), 0, true, true);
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
        ASSERT_EQ (run ({ "--model", net, "--payload", payload, "--results", results, "--block", "100", input, replayed }), success);

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> a (formats.createReaderFor (juce::File (own)));
        std::unique_ptr<juce::AudioFormatReader> b (formats.createReaderFor (juce::File (replayed)));
        ASSERT_TRUE (a && b);
        juce::AudioBuffer<float> x (1, (int) a->lengthInSamples), y (1, (int) b->lengthInSamples);
        a->read (&x, 0, x.getNumSamples(), 0, true, true);
        b->read (&y, 0, y.getNumSamples(), 0, true, true);
        const int settled = net == "full" ? 0 : 3 * 384;
        for (int i = settled; i < x.getNumSamples(); ++i)
            ASSERT_NEAR (x.getSample (0, i), y.getSample (0, i), net == "full" ? 0.0f : 1e-6f) << net << " " << i;
    }

    // A file that is not a whole number of result vectors is refused.
    const auto odd = scratch.path ("odd.bin");
    juce::File (odd).replaceWithData ("abcdefg", 7);
    std::string message;
    EXPECT_EQ (run ({ "--model", "full", "--payload", writePayload (scratch, "full"), "--results", odd, input,
                      scratch.path ("never.wav") }, &message),
               badInputFile);
    EXPECT_NE (message.find ("float32 results of 128 values"), std::string::npos) << message;
}

TEST (Render, Errors)
{
    Scratch scratch;
    const auto input = scratch.path ("in.wav");
    writeWav (input, 48000, 0.2);
    const auto slow = scratch.path ("slow.wav");
    writeWav (slow, 22050, 0.2);
    const auto payload = writePayload (scratch, "full");
    const auto notAudio = scratch.path ("junk.wav");
    juce::File (notAudio).replaceWithText ("not a wav file");
    const auto out = scratch.path ("out.wav");

    struct Case
    {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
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
    wav.writeInt (36 + 100);
    wav.write ("WAVEfmt ", 8);
    wav.writeInt (16);
    wav.writeShort (1);
    wav.writeShort (1);
    wav.writeInt (48000);
    wav.writeInt (96000);
    wav.writeShort (2);
    wav.writeShort (16);
    wav.write ("data", 4);
    wav.writeInt (0x7ffffff0);
    for (int i = 0; i < 50; ++i)
        wav.writeShort ((short) (1000 * (i % 7)));
    const auto shortFile = scratch.path ("short.wav");
    juce::File (shortFile).replaceWithData (wav.getData(), wav.getDataSize());
    const auto shortOut = scratch.path ("short-out.wav");
    std::string message;
    ASSERT_EQ (run ({ "--model", "lite", "--payload", payload, shortFile, shortOut }, &message), damagedInput);
    EXPECT_NE (message.find ("promises 1073741816 frames, the file holds 50"), std::string::npos) << message;
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (juce::File (shortOut).createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    // The frames present, not the 2^30 announced.
    EXPECT_EQ (reader->lengthInSamples, 50);

    // Every channel of a file starts from the same engine state, so equal channels come out equal.
    const auto stereo = scratch.path ("stereo.wav");
    {
        writeWav (scratch.path ("mono.wav"), 48000, 1.0, 1);
        std::unique_ptr<juce::AudioFormatReader> mono (format.createReaderFor (juce::File (scratch.path ("mono.wav")).createInputStream().release(), true));
        ASSERT_NE (mono, nullptr);
        juce::AudioBuffer<float> both (2, (int) mono->lengthInSamples);
        mono->read (&both, 0, both.getNumSamples(), 0, true, true);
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
