// quillmar-render never loses a file: outputs that cannot be written completely leave the previous file as it
// was and no temporary file behind; outputs and dumps never replace an input or anything that is not a
// regular file; inputs that are not what they claim are refused or rendered as far as they hold.
#include "QMRender.h"
#include "QMRenderFormats.h"
#include "engine/model/GoldenFixtures.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#if ! defined(_WIN32)
#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace qm::render;

namespace
{
/** A private folder under the system's temporary folder, removed with everything in it. */
struct Folder
{
    Folder() { folder.createDirectory(); }
    ~Folder() { folder.deleteRecursively(); }

    std::string path (const std::string& name) const { return folder.getChildFile (name).getFullPathName().toStdString(); }

    /** The names of the files in it, hidden ones included. */
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
            all.push_back (f.getFileName().toStdString());
        std::sort (all.begin(), all.end());
        return all;
    }

    juce::File folder = juce::File::createTempFile ("qm-render-safety");
};

std::string payloadIn (const Folder& folder, const std::string& net = "lite")
{
    const auto bytes = qmtest::Golden::payload (net);
    const auto path = folder.path (net + ".payload");
    juce::File (path).replaceWithData (bytes.data(), bytes.size());
    return path;
}

/** A second of a 440 Hz tone as 16-bit WAV. */
void writeTone (const std::string& path, double seconds = 1.0, int rate = 48000)
{
    juce::AudioBuffer<float> audio (1, (int) (rate * seconds));
    for (int i = 0; i < audio.getNumSamples(); ++i)
        audio.setSample (0, i, 0.3f * (float) std::sin (2.0 * M_PI * 440.0 * i / rate));
    juce::File (path).deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (juce::File (path).createOutputStream().release(), rate, 1, 16, {}, 0));
    ASSERT_NE (writer, nullptr);
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

juce::MemoryBlock bytesOf (const std::string& path)
{
    juce::MemoryBlock block;
    juce::File (path).loadFileAsData (block);
    return block;
}

int render (std::vector<std::string> args, std::string& message, juce::int64 failAfter = -1)
{
    Options options;
    std::string summary;
    if (! parseArguments (args, options, message))
        return usageError;
    options.failOutputWritesAfter = failAfter;
    const int code = renderFile (options, summary, message);
    if (code == success)
        message = summary;
    return code;
}

int command (std::vector<std::string> args, std::string& err)
{
    std::ostringstream o, e;
    const int code = runCommandLine (args, o, e, false);
    err = e.str();
    return code;
}

/** True when a message gives the system's reason for a full disk. */
bool saysDiskFull (const std::string& message)
{
#if defined(_WIN32)
    return message.find ("not enough space on the disk") != std::string::npos || message.find ("Disk full") != std::string::npos; // Windows, Wine
#else
    return message.find ("No space left on device") != std::string::npos;
#endif
}

std::vector<std::string> writableExtensions()
{
    std::vector<std::string> all;
    for (const auto& f : fileFormats())
        if (f.canWrite)
            all.push_back (f.extensions.substr (0, f.extensions.find (' ')));
    return all;
}
} // namespace

TEST (RenderSafety, AnOutputThatCannotBeWrittenWhollyLeavesThePreviousFile)
{
    // A write fails at the start, in the middle or in the last kilobyte of every format: the status says so
    // with the system's reason, the previous file is byte for byte as it was, and no temporary file is left.
    Folder folder;
    const auto payload = payloadIn (folder);
    const auto input = folder.path ("in.wav");
    writeTone (input);
    const juce::MemoryBlock previous ("the previous take", 17);

    for (const auto& ext : writableExtensions())
    {
        SCOPED_TRACE (ext);
        const auto out = folder.path ("out" + ext);
        std::string message;
        juce::File (out).deleteFile();
        ASSERT_EQ (render ({ "--model", "lite", "--payload", payload, input, out }, message), success) << message;
        const auto size = juce::File (out).getSize();
        ASSERT_GT (size, 4096);
        const auto before = folder.names();

        for (const auto failAfter : { (juce::int64) 0, size / 2, size - 1024, size - 1 })
        {
            SCOPED_TRACE (failAfter);
            juce::File (out).replaceWithData (previous.getData(), previous.getSize());
            EXPECT_EQ (render ({ "--model", "lite", "--payload", payload, input, out }, message, failAfter), cannotWrite);
            EXPECT_TRUE (saysDiskFull (message)) << message;
            EXPECT_EQ (bytesOf (out), previous);
            EXPECT_EQ (folder.names(), before);
        }
    }
}

#if defined(__linux__)
TEST (RenderSafety, AFullDiskLeavesThePreviousFile)
{
    // The same on a real file system of 1 MiB that fills while the output is written (root only: it mounts one).
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    Folder folder;
    const auto payload = payloadIn (folder);
    const auto input = folder.path ("in.wav");
    writeTone (input, 2.0);
    const auto disk = folder.path ("disk");
    juce::File (disk).createDirectory();
    if (::mount ("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "this machine does not let a tmpfs be mounted";
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount (path.c_str()); }
    } unmount { disk };

    const juce::MemoryBlock previous ("the previous take", 17);
    for (const auto& ext : writableExtensions())
    {
        SCOPED_TRACE (ext);
        const auto reference = folder.path ("reference" + ext);
        std::string message;
        ASSERT_EQ (render ({ "--model", "lite", "--payload", payload, input, reference }, message), success) << message;
        const auto size = juce::File (reference).getSize();

        for (const auto room : { (juce::int64) 0, size / 2, size - 1024 })
        {
            SCOPED_TRACE (room);
            juce::File (disk).deleteRecursively();
            const auto out = disk + "/out" + ext;
            juce::File (out).replaceWithData (previous.getData(), previous.getSize());
            struct statvfs st = {};
            ASSERT_EQ (::statvfs (disk.c_str(), &st), 0);
            const auto free = (juce::int64) st.f_bavail * (juce::int64) st.f_frsize;
            if (free > room)
            {
                juce::FileOutputStream filler (juce::File (disk + "/filler"));
                std::vector<char> zeros ((size_t) (free - room), 0);
                filler.write (zeros.data(), zeros.size());
            }
            EXPECT_EQ (render ({ "--model", "lite", "--payload", payload, input, out }, message), cannotWrite);
            EXPECT_TRUE (saysDiskFull (message)) << message;
            EXPECT_EQ (bytesOf (out), previous);
            EXPECT_EQ (juce::File (disk).findChildFiles (juce::File::findFiles, false).size(), free > room ? 2 : 1);
        }
    }
}
#endif

#if ! defined(_WIN32)
TEST (RenderSafety, WritesNeverReplaceAnInputAnotherOutputOrANonFile)
{
    // Each command names, through a link, a hard link, a linked folder, a suffix or a dump option, a file that
    // it reads or writes already, or something that is not a regular file: refused before anything is
    // written, the message names both, and every file is as it was.
    Folder folder;
    const auto payload = payloadIn (folder);
    const auto a = folder.path ("a.wav"), ac = folder.path ("a-c.wav");
    writeTone (a, 0.3);
    writeTone (ac, 0.2);
    ASSERT_EQ (::symlink (a.c_str(), folder.path ("link.wav").c_str()), 0);
    ASSERT_EQ (::link (a.c_str(), folder.path ("hard.wav").c_str()), 0);
    ASSERT_EQ (::symlink (folder.folder.getFullPathName().toRawUTF8(), folder.path ("linked").c_str()), 0);
    ASSERT_EQ (::mkfifo (folder.path ("fifo").c_str(), 0600), 0);
    juce::File (folder.path ("sub.wav")).createDirectory();
    const auto before = folder.names();
    const auto aBytes = bytesOf (a), acBytes = bytesOf (ac);

    struct Case
    {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> named; // in the message
    };
    const std::vector<std::string> lite { "--model", "lite", "--payload", payload };
    const Case cases[] = {
        { "output is a link to the input", { folder.path ("link.wav"), a }, { "link.wav", "a.wav" } },
        { "output is a hard link of the input", { a, folder.path ("hard.wav") }, { "hard.wav", "a.wav" } },
        { "output through a linked folder", { a, folder.path ("linked/a.wav") }, { "linked/a.wav", "a.wav" } },
        { "a suffix names another input", { "--suffix", "-c", a, ac }, { "a-c.wav", "a.wav" } },
        { "a dump names the input", { "--dump-results", folder.path ("linked/a.wav"), a, folder.path ("out.wav") }, { "--dump-results", "a.wav" } },
        { "a dump names the output", { "--dump-features", folder.path ("out.wav"), a, folder.path ("out.wav") }, { "--dump-features", "out.wav" } },
        { "a dump names a FIFO", { "--dump-snapshots", folder.path ("fifo"), a, folder.path ("out.wav") }, { "fifo", "not a regular file" } },
        { "the output is a folder", { a, folder.path ("sub.wav") }, { "sub.wav", "a folder" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = lite;
        args.insert (args.end(), c.args.begin(), c.args.end());
        std::string err;
        EXPECT_EQ (command (args, err), cannotWrite) << err;
        for (const auto& text : c.named)
            EXPECT_NE (err.find (text), std::string::npos) << text << " in " << err;
        EXPECT_EQ (folder.names(), before);
        EXPECT_EQ (bytesOf (a), aBytes);
        EXPECT_EQ (bytesOf (ac), acBytes);
        struct stat st = {};
        ASSERT_EQ (::lstat (folder.path ("fifo").c_str(), &st), 0);
        EXPECT_TRUE (S_ISFIFO (st.st_mode));
    }
}

namespace
{
/** Runs a shell command with a time limit of its own; its exit status, or -1 when it was killed. */
int shell (const std::string& line)
{
    const int status = std::system (("timeout -s KILL 60 sh -c '" + line + "'").c_str());
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

std::string tool() { return QM_RENDER_TOOL; }
} // namespace

TEST (RenderSafety, InputsThatAreNotFiles)
{
    Folder folder;
    const auto payload = payloadIn (folder);
    const auto a = folder.path ("a.wav");
    writeTone (a, 0.3);

    // A folder (even one named like audio) and a device are refused at once; the rest of a batch renders.
    juce::File (folder.path ("take.wav")).createDirectory();
    juce::File (folder.path ("out")).createDirectory();
    std::string err;
    EXPECT_EQ (command ({ "--model", "lite", "--payload", payload, "-o", folder.path ("out"), folder.path ("take.wav"), a }, err), badInputFile);
    EXPECT_NE (err.find ("take.wav: it is a folder"), std::string::npos) << err;
    EXPECT_TRUE (juce::File (folder.path ("out/a.wav")).existsAsFile());
    EXPECT_EQ (command ({ "--model", "lite", "--payload", payload, "/dev/zero", folder.path ("z.wav") }, err), badInputFile);
    EXPECT_NE (err.find ("/dev/zero: it is not a regular file"), std::string::npos) << err;

    // A named pipe is read as a stream and renders as the file does.
    ASSERT_EQ (::mkfifo (folder.path ("pipe").c_str(), 0600), 0);
    const auto fromFile = folder.path ("file-out.wav"), fromPipe = folder.path ("pipe-out.wav");
    ASSERT_EQ (command ({ "--model", "lite", "--payload", payload, a, fromFile }, err), success) << err;
    ASSERT_EQ (shell ("cat " + a + " > " + folder.path ("pipe") + " & " + tool() + " -q --model lite --payload " + payload + " " + folder.path ("pipe") + " " + fromPipe), 0);
    EXPECT_EQ (bytesOf (fromPipe), bytesOf (fromFile));

    // Standard input that is not audio is refused before it is copied (/dev/zero never ends), and leaves nothing.
    const auto tmp = folder.path ("tmp");
    juce::File (tmp).createDirectory();
    EXPECT_EQ (shell ("TMPDIR=" + tmp + " " + tool() + " -q --model lite --payload " + payload + " - " + folder.path ("zero.wav") + " < /dev/zero 2> " + folder.path ("err.txt")), badInputFile);
    EXPECT_NE (juce::File (folder.path ("err.txt")).loadFileAsString().indexOf ("does not start as a file of a format"), -1);
    EXPECT_TRUE (juce::File (tmp).findChildFiles (juce::File::findFilesAndDirectories, false).isEmpty());
    EXPECT_FALSE (juce::File (folder.path ("zero.wav")).exists());

    // A name whose bytes are not UTF-8 is read and written by those bytes, beside itself too.
    const auto latin1 = folder.path ("caf\xe9.wav");
    ASSERT_EQ (std::system (("cp " + a + " '" + latin1 + "'").c_str()), 0);
    EXPECT_EQ (command ({ "--model", "lite", "--payload", payload, "--suffix", "-c", latin1 }, err), success) << err;
    EXPECT_EQ (::access (folder.path ("caf\xe9-c.wav").c_str(), R_OK), 0);

    // Model files are bounded before they are read.
    EXPECT_EQ (command ({ "--payload", "/dev/zero", a, folder.path ("m.wav") }, err), modelRejected);
    EXPECT_NE (err.find ("not a regular file"), std::string::npos) << err;
    const auto big = folder.path ("big.payload");
    {
        juce::FileOutputStream out { juce::File (big) };
        out.setPosition ((65 << 20) - 1);
        out.writeByte (0);
    }
    EXPECT_EQ (command ({ "--payload", big, a, folder.path ("m.wav") }, err), modelRejected);
    EXPECT_NE (err.find ("more than the 67108864"), std::string::npos) << err;
    // Results longer than the input could use (0.3 s needs a few dozen vectors, not 10 MB of them).
    const auto results = folder.path ("results.bin");
    {
        juce::FileOutputStream out { juce::File (results) };
        out.setPosition (25 * 4 * 100000 - 1);
        out.writeByte (0);
    }
    EXPECT_EQ (command ({ "--model", "lite", "--payload", payload, "--results", results, a, folder.path ("m.wav") }, err), badInputFile);
    EXPECT_NE (err.find ("more than the"), std::string::npos) << err;
}

TEST (RenderSafety, AnInterruptedRenderLeavesNothing)
{
    // SIGINT or SIGTERM while the output is written, or while standard input is still being copied: no
    // temporary file is left, and the previous output is as it was.
    Folder folder;
    const auto payload = payloadIn (folder, "full");
    const auto input = folder.path ("long.wav");
    writeTone (input, 30.0, 48000);
    const auto tmp = folder.path ("tmp");
    juce::File (tmp).createDirectory();
    const auto out = folder.path ("out.wav");
    const juce::MemoryBlock previous ("previous", 8);

    for (const auto* signalName : { "INT", "TERM" })
        for (const bool fromStdin : { false, true })
        {
            SCOPED_TRACE (std::string (signalName) + (fromStdin ? " while copying standard input" : " while writing"));
            juce::File (out).replaceWithData (previous.getData(), previous.getSize());
            const auto before = folder.names();
            // The copy of standard input waits for the rest of a pipe that stays open.
            const auto fifo = folder.path ("feed");
            const auto source = fromStdin ? "rm -f " + fifo + "; mkfifo " + fifo + "; (cat " + input + "; sleep 20) > " + fifo + " & " : std::string();
            const auto run = source + "TMPDIR=" + tmp + " " + tool() + " -q --model full --payload " + payload + " " + (fromStdin ? "- < " + fifo : input) + " " + out + " & pid=$!; "
                             + "for i in $(seq 200); do ls -A " + (fromStdin ? tmp : folder.path ("")) + " | grep -q " + (fromStdin ? "input" : "part") + " && break; sleep 0.05; done; "
                             + "kill -" + signalName + " $pid; wait $pid; echo $? > " + folder.path ("status") + "; rm -f " + fifo;
            shell (run);
            // Ended by the signal (128 + its number), not by an error of its own.
            EXPECT_EQ (juce::File (folder.path ("status")).loadFileAsString().getIntValue(), 128 + (std::string (signalName) == "INT" ? SIGINT : SIGTERM));
            EXPECT_EQ (bytesOf (out), previous);
            EXPECT_TRUE (juce::File (tmp).findChildFiles (juce::File::findFilesAndDirectories, false).isEmpty());
            juce::File (folder.path ("status")).deleteFile();
            EXPECT_EQ (folder.names(), before);
        }
}
#endif

namespace
{
juce::int64 framesOf (const std::string& path)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (path)));
    return reader == nullptr ? -1 : reader->lengthInSamples;
}

/** The CRC of an Ogg page (polynomial 0x04c11db7, not reflected, starting at 0). */
juce::uint32 oggCrc (const juce::uint8* data, size_t size)
{
    juce::uint32 crc = 0;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= (juce::uint32) data[i] << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}
} // namespace

TEST (RenderSafety, LengthsAreWhatTheFileHolds)
{
    // Compressed files whose headers claim far more than they hold, and a file cut while it is rendered: the
    // output holds the audio there is, no more, and the status is 7 (damaged) with the audio kept.
    Folder folder;
    const auto payload = payloadIn (folder);
    std::string message;

    if (createFormatForOutput ("x.ogg") != nullptr)
    {
        // An Ogg file of 30 s whose last page claims 2*10^9 frames (with a file of a page or two, the decoder
        // works the length out from the pages before).
        const auto ogg = folder.path ("tone.ogg"), lying = folder.path ("lying.ogg"), out = folder.path ("ogg-out.wav");
        writeTone (folder.path ("tone.wav"), 30.0);
        ASSERT_EQ (render ({ "--model", "lite", "--payload", payload, "--amount", "0", folder.path ("tone.wav"), ogg }, message), success) << message;
        auto bytes = bytesOf (ogg);
        auto* b = static_cast<juce::uint8*> (bytes.getData());
        size_t last = 0;
        for (size_t i = 0; i + 27 < bytes.getSize(); ++i)
            if (std::memcmp (b + i, "OggS", 4) == 0)
                last = i;
        const juce::uint64 claim = 2000000000;
        for (int i = 0; i < 8; ++i)
            b[last + 6 + (size_t) i] = (juce::uint8) (claim >> (8 * i));
        std::memset (b + last + 22, 0, 4);
        const auto crc = oggCrc (b + last, bytes.getSize() - last);
        for (int i = 0; i < 4; ++i)
            b[last + 22 + (size_t) i] = (juce::uint8) (crc >> (8 * i));
        juce::File (lying).replaceWithData (bytes.getData(), bytes.getSize());

        EXPECT_EQ (render ({ "--model", "lite", "--payload", payload, lying, out }, message), damagedInput) << message;
        EXPECT_NE (message.find ("promises 2000000000 frames"), std::string::npos) << message;
        EXPECT_NEAR ((double) framesOf (out), 30 * 48000.0, 2048.0);
    }

    {
        // MP3: a Xing header that counts 100000 frames before 40 frames of silence (MPEG-1 Layer III, 128 kbit/s,
        // 44.1 kHz, 417 bytes a frame), which decode to 46080 frames.
        juce::MemoryOutputStream mp3;
        for (int frame = 0; frame < 41; ++frame)
        {
            juce::uint8 f[417] = { 0xff, 0xfb, 0x90, 0x00 };
            if (frame == 0)
            {
                std::memcpy (f + 36, "Xing", 4);
                f[43] = 1; // the frame count is given
                const juce::uint32 claimed = 100000;
                for (int i = 0; i < 4; ++i)
                    f[44 + i] = (juce::uint8) (claimed >> (24 - 8 * i));
            }
            mp3.write (f, sizeof (f));
        }
        const auto in = folder.path ("lying.mp3"), out = folder.path ("mp3-out.wav");
        juce::File (in).replaceWithData (mp3.getData(), mp3.getDataSize());
        const int code = render ({ "--model", "lite", "--payload", payload, in, out }, message);
        EXPECT_EQ (code, damagedInput) << message;
        // No more than the bytes could carry at MP3's lowest bit rate, and no less than what decodes.
        EXPECT_LE (framesOf (out), 8 * (juce::int64) mp3.getDataSize() + 1152);
        EXPECT_GE (framesOf (out), 40 * 1152 - 2 * 1152);
    }

#if ! defined(_WIN32)
    {
        // A WAV file cut to a tenth by another program after the first piece has been read.
        const auto in = folder.path ("long.wav"), out = folder.path ("cut-out.wav");
        writeTone (in, 5.0);
        Options options;
        ASSERT_TRUE (parseArguments ({ "--model", "lite", "--payload", payload, in, out }, options, message));
        bool cut = false;
        options.progress = [&] (double, double)
        {
            if (! cut)
                cut = ::truncate (in.c_str(), 44 + 2 * 24000) == 0;
        };
        std::string summary;
        EXPECT_EQ (renderFile (options, summary, message), damagedInput) << message;
        EXPECT_TRUE (cut);
        EXPECT_NE (message.find ("was cut to 48044 bytes while it was read"), std::string::npos) << message;
        EXPECT_EQ (framesOf (out), 65536);
    }
#endif
}

TEST (RenderSafety, ArgumentsAsTheWindowShowsThem)
{
    struct Case
    {
        std::vector<std::string> args;
        bool ok;
        std::string input; // when ok
        pse::QMModelKind model = pse::QMModelKind::full;
        float amount = 100.0f;
    };
    const Case cases[] = {
        { { "--model", "Lite", "in.wav", "out.wav" }, true, "in.wav", pse::QMModelKind::lite },
        { { "--model", "FULL", "in.wav", "out.wav" }, true, "in.wav" },
        { { "--amount", "80%", "in.wav", "out.wav" }, true, "in.wav", pse::QMModelKind::full, 80.0f },
        { { "--amount", "80 %", "in.wav", "out.wav" }, true, "in.wav", pse::QMModelKind::full, 80.0f },
        { { "--amount", "121%", "in.wav", "out.wav" }, false, "" },
        { { "--amount", "%", "in.wav", "out.wav" }, false, "" },
        { { "--", "-take.wav", "out.wav" }, true, "-take.wav" },
        { { "--model", "lite", "--", "--help", "out.wav" }, true, "--help", pse::QMModelKind::lite },
        { { "-take.wav", "out.wav" }, false, "" },
        { { "--model", "medium", "in.wav", "out.wav" }, false, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args[0] + " " + c.args[1]);
        Options options;
        std::string error;
        ASSERT_EQ (parseArguments (c.args, options, error), c.ok) << error;
        if (! c.ok)
            continue;
        EXPECT_FALSE (options.showHelp);
        EXPECT_EQ (options.input, c.input);
        EXPECT_EQ (options.model, c.model);
        EXPECT_EQ (options.amountPercent, c.amount);
    }

    // Mistakes found before any file is opened: status 2, nothing made.
    Folder folder;
    std::string err;
    if (createFormatForOutput ("x.flac") != nullptr)
    {
        EXPECT_EQ (command ({ "--bits", "32", folder.path ("in.wav"), folder.path ("out.flac") }, err), usageError);
        EXPECT_NE (err.find ("--bits 32 cannot be written as FLAC"), std::string::npos) << err;
    }
    EXPECT_EQ (command ({ "-o", folder.path ("clean.wav"), folder.path ("in.wav") }, err), usageError);
    EXPECT_NE (err.find ("names an audio file"), std::string::npos) << err;
    EXPECT_TRUE (folder.names().empty());
}
