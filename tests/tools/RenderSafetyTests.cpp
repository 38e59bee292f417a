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

std::string payloadIn (const Folder& folder)
{
    const auto bytes = qmtest::Golden::payload ("lite");
    const auto path = folder.path ("lite.payload");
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
            EXPECT_NE (message.find ("No space left on device"), std::string::npos) << message;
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
            EXPECT_NE (message.find ("No space left on device"), std::string::npos) << message;
            EXPECT_EQ (bytesOf (out), previous);
            EXPECT_EQ (juce::File (disk).findChildFiles (juce::File::findFiles, false).size(), free > room ? 2 : 1);
        }
    }
}
#endif
