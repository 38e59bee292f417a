/*
 * Opens a render's input and settles how many frames may be read from it. openInput brings every
 * source down to a regular file, copying standard input and named pipes to a temporary one through
 * spool. It then looks at the first bytes, has the container checked or its frames counted, and
 * creates a JUCE reader. The length a header claims is cut to what the file can hold, and a larger
 * claim is kept so that the shortfall can be reported. Source owns the reader and the temporary
 * copy and releases them in a fixed order. readWholeFile stands apart and loads a file of limited
 * size into memory.
 */
#include "QMRenderInput.h"

#include "QMInputRepair.h"
#include "QMRenderFormats.h"
#include "QMRenderLimits.h"
#include "QMRenderPaths.h"

#include "platform/QMPlatform.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>

namespace qm::render
{
namespace
{
    /** A file of the platform layer as a JUCE stream; its length is the file's size when it was opened. */
    class FileStream : public juce::InputStream
    {
    public:
        FileStream (std::unique_ptr<platform::InputFile> fileToRead, juce::int64 size) : file (std::move (fileToRead)), length (size) {}

        juce::int64 getTotalLength() override { return length; }
        bool isExhausted() override { return position >= length; }
        juce::int64 getPosition() override { return position; }

        bool setPosition (juce::int64 newPosition) override
        {
            // A position outside the file is moved to its nearest end and still succeeds: in a
            // file of 100 bytes, 150 becomes 100. This keeps position within 0 and length, which
            // read() relies on for a count that is not negative.
            newPosition = juce::jlimit ((juce::int64) 0, length, newPosition);
            // If the platform's seek fails, position keeps its old value.
            if (newPosition != position && ! file->setPosition (newPosition))
                return false;
            position = newPosition;
            return true;
        }

        int read (void* destination, int maxBytes) override
        {
            // Bounded by the length at opening, so bytes appended to the file later are not seen.
            const auto n = std::min ((juce::int64) maxBytes, length - position);
            juce::int64 done = 0;
            // The platform may return fewer bytes than asked for, so this goes on until the
            // request is met. An error and an early end look alike to the caller: both give a
            // short count.
            while (done < n)
            {
                const auto got = file->read (static_cast<char*> (destination) + done, n - done);
                if (got <= 0)
                    break;
                done += got;
            }
            position += done;
            return (int) done;
        }

        platform::InputFile& getFile() { return *file; }

    private:
        std::unique_ptr<platform::InputFile> file;
        juce::int64 length, position = 0;
    };

    /** The beginnings of the formats this build knows: WAV, RF64, AIFF, FLAC, Ogg, MP3 (a tag or a frame). */
    bool startsAsAudio (const unsigned char* b, size_t n)
    {
        // The length test comes first, so an input shorter than four bytes is not compared beyond
        // what was read.
        const auto is = [&] (const char* magic)
        { return n >= 4 && std::memcmp (b, magic, 4) == 0; };
        // The last case is an MPEG frame without a tag, which starts with eleven set bits: 0xff,
        // then a byte such as 0xfb, where 0xfb & 0xe0 is 0xe0.
        return is ("RIFF") || is ("RF64") || is ("FORM") || is ("fLaC") || is ("OggS") || (n >= 3 && std::memcmp (b, "ID3", 3) == 0)
               || (n >= 2 && b[0] == 0xff && (b[1] & 0xe0) == 0xe0);
    }

    /** Free space that a copy of standard input or a pipe leaves at least in its folder; it stops there. */
    constexpr juce::int64 spoolReserve = 256LL << 20;

    /** Copies a stream (standard input, or a named pipe read through source) to a temporary file in pieces,
        so that a pipe costs disk rather than memory. It must start as audio of a known format; the copy
        stops short of filling the disk. Returns an exit code. */
    int spool (const std::string& name, const std::function<juce::int64 (char*, juce::int64)>& read, Source& source, std::string& error)
    {
        std::vector<char> buffer (1 << 16);
        juce::int64 got = 0;
        // A pipe may hand over a few bytes at a time, so the start is gathered before it is
        // judged.
        while (got < 12)
        {
            const auto n = read (buffer.data() + got, 12 - got);
            if (n <= 0)
                break;
            got += n;
        }
        // Judged before the temporary file exists, so a stream of some other kind is refused
        // without using any disk.
        if (! startsAsAudio (reinterpret_cast<const unsigned char*> (buffer.data()), (size_t) got))
        {
            error = "cannot read " + name + ": " + (got == 0 ? std::string ("it is empty") : "it does not start as a file of a format this build reads (" + readableFormatList() + ")");
            return badInputFile;
        }

        source.spool = std::make_unique<juce::TemporaryFile> (".input");
        const auto path = source.spool->getFile().getFullPathName().toStdString();
        // Registers the copy for removal if the process is terminated, when no destructor would
        // run. The value returned is needed by ~Source to withdraw the registration.
        source.spoolRemoval = platform::removeOnTermination (path);
        auto out = source.spool->getFile().createOutputStream();
        // The bytes used for the check cannot be read from a pipe again, so they have to open the
        // copy.
        if (out == nullptr || ! out->write (buffer.data(), (size_t) got))
        {
            error = "cannot read " + name + ": it cannot be copied to " + path;
            return badInputFile;
        }
        const auto folder = source.spool->getFile().getParentDirectory().getFullPathName().toStdString();
        juce::int64 copied = got, checkedAt = 0;
        for (;;)
        {
            const auto n = read (buffer.data(), (juce::int64) buffer.size());
            if (n < 0)
            {
                error = "cannot read " + name + ": " + platform::lastErrorText();
                return badInputFile;
            }
            if (n == 0)
                break;
            if (! out->write (buffer.data(), (size_t) n))
            {
                error = "cannot read " + name + ": its copy in " + folder + " cannot be written";
                return badInputFile;
            }
            copied += n;
            // Free space is looked up once for about every 16 MiB copied rather than for each
            // piece of 64 KiB.
            if (copied - checkedAt >= (16 << 20))
            {
                checkedAt = copied;
                // Flushed first, so that the free space reported takes account of what the stream
                // still held back.
                out->flush();
                const auto free = platform::getFreeDiskBytes (folder);
                // A negative answer means that the free space is not known; copying then goes on.
                if (free >= 0 && free < spoolReserve)
                {
                    error = "cannot read " + name + ": its copy stopped at " + std::to_string (copied) + " bytes, leaving less than "
                            + std::to_string (spoolReserve >> 20) + " MiB free in " + folder;
                    return badInputFile;
                }
            }
        }
        out->flush();
        // Writes are buffered, so a failure on the last piece may show only after the flush.
        if (! out->getStatus().wasOk())
        {
            error = "cannot read " + name + ": its copy in " + folder + " cannot be written (" + out->getStatus().getErrorMessage().toStdString() + ")";
            return badInputFile;
        }
        return success;
    }
} // namespace

bool readWholeFile (const std::string& path, juce::int64 maxBytes, juce::MemoryBlock& bytes, std::string& error)
{
    const auto info = platform::getFileInfo (path);
    using Kind = platform::FileInfo::Kind;
    // Tested before opening, as opening a named pipe can block until something writes to it.
    if (info.kind != Kind::regular)
    {
        error = info.kind == Kind::folder ? "it is a folder" : info.kind == Kind::missing ? "No such file or directory"
                                                           : info.kind == Kind::unknown   ? info.error
                                                                                          : "it is not a regular file";
        return false;
    }
    // Checked before the memory is allocated, so an oversized file costs nothing.
    if (info.size > maxBytes)
    {
        error = "it holds " + std::to_string (info.size) + " bytes, more than the " + std::to_string (maxBytes) + " it could need";
        return false;
    }
    platform::InputFile file (path);
    if (! file.isOpen())
    {
        error = file.getError();
        return false;
    }
    bytes.setSize ((size_t) info.size);
    juce::int64 done = 0;
    // Reads exactly the size found at the start: a file that grows meanwhile is cut there, and one
    // that shrinks is an error rather than a block with an unfilled end.
    while (done < info.size)
    {
        const auto got = file.read (static_cast<char*> (bytes.getData()) + done, info.size - done);
        if (got <= 0)
        {
            error = got < 0 ? file.getError() : "it got shorter while it was read";
            return false;
        }
        done += got;
    }
    return true;
}

Source::~Source()
{
    // The order matters. The reader goes first, so that the copy is closed before it is deleted;
    // the registration is withdrawn last, so that a termination in between still removes the copy.
    reader.reset();
    spool.reset();
    platform::keepOnTermination (spoolRemoval);
}

// Compares the size now with the size at opening. With no file open, or a size that cannot be
// found, the answer is false.
bool Source::hasShrunk() const
{
    if (file == nullptr)
        return false;
    const auto size = file->getCurrentSize();
    return size >= 0 && size < fileBytes;
}

// Returns an exit code. The length, channel count and rate in source are set only on success;
// after a failure source may still own a temporary copy, which its destructor removes.
int openInput (const Options& options, Source& source, std::string& error)
{
    const bool fromStdin = options.input == "-";
    const auto name = fromStdin ? std::string ("standard input") : displayName (options.input);

    // Only regular files are read as files: a folder or a device is refused before a decoder sees it; a
    // named pipe is read as a stream, like standard input.
    const auto info = fromStdin ? platform::FileInfo {} : platform::getFileInfo (options.input);
    using Kind = platform::FileInfo::Kind;
    if (! fromStdin && info.kind != Kind::regular && info.kind != Kind::pipe)
    {
        error = "cannot read " + name + ": "
                + (info.kind == Kind::folder    ? std::string ("it is a folder")
                   : info.kind == Kind::missing ? std::string ("No such file or directory")
                   : info.kind == Kind::unknown ? info.error
                                                : std::string ("it is not a regular file"));
        return badInputFile;
    }

    std::unique_ptr<juce::InputStream> in;
    if (fromStdin)
    {
        const auto readStdin = [] (char* destination, juce::int64 n) -> juce::int64
        {
            std::cin.read (destination, (std::streamsize) n);
            // At the end of the input read() sets the fail state but still counts the bytes it
            // got. Only bad() is therefore an error; the last short piece is returned as data and
            // the next call gives 0.
            return std::cin.bad() ? -1 : (juce::int64) std::cin.gcount();
        };
        if (const int code = spool (name, readStdin, source, error); code != success)
            return code;
    }
    else if (info.kind == Kind::pipe)
    {
        platform::InputFile pipe (options.input);
        if (! pipe.isOpen())
        {
            error = "cannot read " + name + ": " + pipe.getError();
            return badInputFile;
        }
        if (const int code = spool (
                name, [&pipe] (char* destination, juce::int64 n)
                { return pipe.read (destination, n); },
                source,
                error);
            code != success)
            return code;
    }
    {
        // From here on a copied stream and a named file take the same path.
        const auto path = source.spool != nullptr ? source.spool->getFile().getFullPathName().toStdString() : options.input;
        auto file = std::make_unique<platform::InputFile> (path);
        if (! file->isOpen())
        {
            error = "cannot read " + name + ": " + file->getError();
            return badInputFile;
        }
        // The size is asked of the opened file, not taken from the earlier look at the path, where
        // another file may stand by now. hasShrunk() compares against it later.
        source.fileBytes = file->getCurrentSize();
        auto stream = std::make_unique<FileStream> (std::move (file), source.fileBytes);
        // A plain pointer to an object the stream owns. Moving the stream's unique_ptr does not
        // disturb it, but it must not be used once the stream is gone.
        source.file = &stream->getFile();
        in = std::move (stream);
    }

    // Zero-filled, so that a file shorter than 12 bytes leaves bytes that match none of the
    // signatures.
    char magic[12] = {};
    in->read (magic, 12);
    in->setPosition (0);
    const bool isWav = std::memcmp (magic, "RIFF", 4) == 0 || std::memcmp (magic, "RF64", 4) == 0;
    const bool isAiff = std::memcmp (magic, "FORM", 4) == 0;
    // Taken now because the stream is moved away below, while the limit on the length still needs
    // the size.
    const auto fileBytes = in->getTotalLength();

    const bool isFlac = std::memcmp (magic, "fLaC", 4) == 0;
    const bool isOgg = std::memcmp (magic, "OggS", 4) == 0;

    Layout layout;
    if (isWav)
        layout = repairWav (std::move (in));
    else if (isAiff)
        layout = checkAiff (std::move (in));
    else
    {
        // What decodes is the length of FLAC and Ogg Vorbis; their headers' counts are only claims.
        if (isFlac || isOgg)
        {
            // Counting decodes the whole file once before the render decodes it again, and leaves
            // the stream at its end, hence the rewind. A negative count means that it could not be
            // made.
            layout.framesHeld = isFlac ? countFlacFrames (*in) : countOggFrames (*in);
            in->setPosition (0);
        }
        layout.stream = std::move (in);
    }
    if (! layout.problem.empty())
    {
        error = "cannot read " + name + ": " + layout.problem;
        return badInputFile;
    }

    juce::AudioFormatManager formats;
    registerReadableFormats (formats);
    auto& reader = source.reader;
    // WAV goes straight to its own format instead of through the manager. The stream is released
    // to the reader, and true has it deleted if no reader can be made.
    if (isWav)
        reader.reset (juce::WavAudioFormat().createReaderFor (layout.stream.release(), true));
    else
        reader.reset (formats.createReaderFor (std::move (layout.stream)));
    if (reader == nullptr)
    {
        error = "cannot read " + name + " as an audio file (formats this build reads: " + readableFormatList() + ")";
        return badInputFile;
    }

    const auto numChannels = (int) reader->numChannels;
    const auto rate = reader->sampleRate;
    // The range of the rate is written as a negated test so that a rate that is not a number fails
    // as well.
    if (numChannels < 1 || numChannels > maxChannels || ! (rate >= 1000 && rate <= 1.0e6) || reader->lengthInSamples < 0)
    {
        error = "cannot read " + name + ": " + (numChannels > maxChannels ? "more than " + std::to_string (maxChannels) + " channels" : std::string ("malformed header"));
        return badInputFile;
    }

    // The header's length is only a claim: read no more than the file holds.
    if (isFlac && layout.framesHeld >= 0 && reader->getFormatName().containsIgnoreCase ("flac"))
    {
        // FLAC's count is 0 when the encoder did not know it (a stream): then what decodes is the length.
        if (reader->lengthInSamples > 0)
            layout.declaredFrames = reader->lengthInSamples;
        // Set in the reader itself, because JUCE answers reads past its length with silence. A
        // header count of 0 with 500000 decoded frames would otherwise give no sound at all.
        reader->lengthInSamples = layout.framesHeld;
    }
    if (isOgg && layout.framesHeld >= 0 && reader->lengthInSamples > layout.framesHeld)
        layout.declaredFrames = reader->lengthInSamples;
    const bool isMp3 = reader->getFormatName().containsIgnoreCase ("mp3");
    source.compressed = isFlac || isOgg || isMp3;
    auto length = reader->lengthInSamples;
    // A known frame count is the limit. Without one, the limit is the file's size times the most
    // frames a byte may stand for, so a tiny file cannot claim hours of audio.
    if (layout.framesHeld >= 0)
        length = std::min (length, layout.framesHeld);
    else
        length = std::min (length, std::max ((juce::int64) 1, fileBytes) * (isMp3 ? maxFramesPerMp3Byte : maxFramesPerCompressedByte) + (isMp3 ? 1152 : 0));
    // Recorded only when more was promised than can be read: a header naming 48000 frames over
    // 40000 held gives a length of 40000 and 48000 declared. The second case covers a reader's own
    // claim that exceeds the limit by size.
    if (layout.declaredFrames > length)
        source.declaredFrames = layout.declaredFrames;
    else if (layout.declaredFrames < 0 && layout.framesHeld < 0 && reader->lengthInSamples > length)
        source.declaredFrames = reader->lengthInSamples;
    // Tested after the cuts above, so an inflated header does not get a short file refused. The
    // limit of 2147483647 frames is about 12.4 hours at 48000 Hz.
    if (length > (juce::int64) std::numeric_limits<int>::max())
    {
        error = "cannot read " + name + ": longer than " + std::to_string (std::numeric_limits<int>::max()) + " frames";
        return badInputFile;
    }
    source.length = length;
    source.numChannels = numChannels;
    source.rate = rate;
    return success;
}
} // namespace qm::render
