/*
 * Rebuilds damaged WAV and AIFF headers without touching the samples. Each of the two public
 * functions walks the chunks once, keeping the format description and the place of the samples,
 * and works out how many whole frames are there. It then writes a fresh header in memory and
 * returns it joined to that byte range by a SplicedStream, which takes over the input. When the
 * file cannot be used, the problem text is set, the stream stays null and the input is closed on
 * return. Both read from the stream's current position without rewinding, so it must stand at the
 * start of the file.
 */
#include "QMInputRepair.h"

#include "QMRenderLimits.h"

#include <algorithm>
#include <cstring>

namespace qm::render
{
namespace
{
    /** A stream that reads as a short header of its own followed by a range of another stream: a WAV
        file as it should have been written, built around the samples of a damaged one without copying
        them. */
    class SplicedStream : public juce::InputStream
    {
    public:
        SplicedStream (juce::MemoryBlock headerToUse, std::unique_ptr<juce::InputStream> sourceToUse, juce::int64 start, juce::int64 length)
            : header (std::move (headerToUse)), source (std::move (sourceToUse)), sourceStart (start), sourceLength (length) {}

        juce::int64 getTotalLength() override { return (juce::int64) header.getSize() + sourceLength; }
        bool isExhausted() override { return position >= getTotalLength(); }
        juce::int64 getPosition() override { return position; }

        bool setPosition (juce::int64 newPosition) override
        {
            // Clamped rather than refused, so a seek past the end lands on the end and the next
            // read gives 0 bytes.
            position = juce::jlimit ((juce::int64) 0, getTotalLength(), newPosition);
            return true;
        }

        int read (void* dest, int maxBytes) override
        {
            auto* out = static_cast<char*> (dest);
            int done = 0;
            const auto headerSize = (juce::int64) header.getSize();
            // One call may cross from header to samples: with a 44-byte header, position 40 and
            // 100 bytes wanted, 4 come from the header and up to 96 from the start of the source's
            // range.
            if (position < headerSize && maxBytes > 0)
            {
                const auto n = (int) std::min ((juce::int64) maxBytes, headerSize - position);
                std::memcpy (out, static_cast<const char*> (header.getData()) + position, (size_t) n);
                position += n;
                done += n;
            }
            if (done < maxBytes && position < getTotalLength())
            {
                const auto n = (int) std::min ((juce::int64) (maxBytes - done), getTotalLength() - position);
                // Seeks before every read, so nothing depends on where the source was left. If the
                // seek fails, header bytes already copied still count.
                if (! source->setPosition (sourceStart + position - headerSize))
                    return done;
                const int got = source->read (out + done, n);
                if (got > 0)
                {
                    // Advances by what arrived, not by what was asked, so a source that has become
                    // shorter gives a short read and the position stays true.
                    position += got;
                    done += got;
                }
            }
            return done;
        }

    private:
        // The position counts through the header and then the range; sourceStart is an offset in
        // the source itself.
        juce::MemoryBlock header;
        std::unique_ptr<juce::InputStream> source;
        juce::int64 sourceStart, sourceLength, position = 0;
    };

    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would reach the sign bit.
    juce::uint32 le32 (const juce::uint8* p) { return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24); }
    juce::uint16 le16 (const juce::uint8* p) { return (juce::uint16) (p[0] | (p[1] << 8)); }
    juce::uint32 be32 (const juce::uint8* p) { return ((juce::uint32) p[0] << 24) | ((juce::uint32) p[1] << 16) | ((juce::uint32) p[2] << 8) | (juce::uint32) p[3]; }
    juce::uint16 be16 (const juce::uint8* p) { return (juce::uint16) ((p[0] << 8) | p[1]); }
} // namespace

Layout repairWav (std::unique_ptr<juce::InputStream> in)
{
    Layout layout;
    const auto total = in->getTotalLength();
    juce::uint8 head[12];
    if (in->read (head, 12) != 12)
    {
        layout.problem = "too short to be a WAV file";
        return layout;
    }
    const bool rf64 = std::memcmp (head, "RF64", 4) == 0;
    // Stays -1 without a ds64 chunk, which makes an RF64 data length of 0xffffffff count as
    // unknown.
    juce::int64 ds64DataSize = -1;
    juce::MemoryBlock fmt;
    juce::int64 dataStart = -1, dataClaim = -1;

    while (in->getPosition() + 8 <= total)
    {
        juce::uint8 chunk[8];
        if (in->read (chunk, 8) != 8)
            break;
        // Held in 64 bits, so that adding a length near 4 GB to a position cannot wrap.
        const auto length = (juce::int64) le32 (chunk + 4);
        const auto start = in->getPosition();
        if (std::memcmp (chunk, "ds64", 4) == 0 && length >= 28)
        {
            juce::uint8 body[16];
            // The data size is the second 64-bit field, after the RIFF size, with its low half
            // first.
            if (in->read (body, 16) == 16)
                ds64DataSize = (juce::int64) (((juce::uint64) le32 (body + 12) << 32) | le32 (body + 8));
        }
        else if (std::memcmp (chunk, "fmt ", 4) == 0 && fmt.isEmpty() && length >= 16 && length <= 1024)
        {
            // At least 16 bytes, because the fields read below reach that far; the upper limit
            // bounds what a false length can allocate.
            fmt.setSize ((size_t) length);
            if (in->read (fmt.getData(), (int) length) != (int) length)
                fmt.reset();
        }
        else if (std::memcmp (chunk, "data", 4) == 0 && dataStart < 0)
        {
            dataStart = start;
            dataClaim = rf64 && length == 0xffffffff ? ds64DataSize : length;
            if (dataClaim == 0 || (! rf64 && length == 0xffffffff))
                dataClaim = -1; // unknown: the samples run to the end of the file
            // This also ends the search for a format chunk, so one is found after the data only
            // when the data's length is known and stops short of the end.
            if (dataClaim < 0 || start + dataClaim >= total)
                break; // nothing can follow the samples
        }
        // Counted from the chunk's start, however much of it was read. Chunks are padded to even
        // lengths: a 5-byte body at 20 puts the next chunk at 26.
        const auto next = start + length + (length & 1);
        if (next > total || ! in->setPosition (next))
            break;
    }

    if (fmt.isEmpty() || dataStart < 0)
    {
        layout.problem = fmt.isEmpty() ? "it has no usable format chunk" : "it has no data chunk";
        return layout;
    }

    // The bytes per frame as JUCE's reader works them out, and the sample sizes it can read.
    const auto* f = static_cast<const juce::uint8*> (fmt.getData());
    const int channels = le16 (f + 2);
    const auto rate = le32 (f + 4);
    const auto bytesPerSecond = le32 (f + 8);
    int bits = le16 (f + 14);
    juce::int64 frameBytes = (juce::int64) channels * bits / 8;
    if (bits > 64 && rate != 0)
    {
        // The size then comes from the byte rate: 176400 bytes/s at 44100 Hz is 4 bytes per frame,
        // or 16 bits for each of two channels.
        frameBytes = bytesPerSecond / rate;
        bits = channels > 0 ? (int) (8 * frameBytes / channels) : 0;
    }
    if (channels < 1 || channels > maxChannels)
    {
        layout.problem = channels < 1 ? "it declares no channels" : "it declares " + std::to_string (channels) + " channels (at most " + std::to_string (maxChannels) + " are rendered)";
        return layout;
    }
    // Also keeps zero out of the divisions by frameBytes below.
    if (rate == 0 || frameBytes <= 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 64))
    {
        layout.problem = "its format chunk describes no readable samples (" + std::to_string (bits) + " bits per sample, " + std::to_string (rate) + " Hz)";
        return layout;
    }

    const auto bytesThere = total - dataStart;
    const auto bytesUsed = dataClaim < 0 ? bytesThere : std::min (dataClaim, bytesThere);
    // Rounds down to whole frames: a claim of 1000 bytes with 402 there and 4-byte frames gives
    // 100 frames held and 250 declared.
    layout.framesHeld = bytesUsed / frameBytes;
    layout.declaredFrames = dataClaim < 0 ? -1 : dataClaim / frameBytes;
    const auto dataBytes = layout.framesHeld * frameBytes;

    // The same file as it should have been: a RIFF header when the samples fit one, else RF64's.
    juce::MemoryOutputStream header;
    const auto fmtChunk = (juce::int64) fmt.getSize() + (fmt.getSize() & 1);
    // The margin keeps the RIFF size, which counts the chunk headers too, below 0xffffffff.
    const bool big = dataBytes > 0xfffffff0LL - 64 - fmtChunk;
    header.write (big ? "RF64" : "RIFF", 4);
    // Everything after this field: a 16-byte format chunk and 400 bytes of samples give 436.
    header.writeInt (big ? -1 : (int) (juce::uint32) (4 + 8 + fmtChunk + 8 + dataBytes));
    header.write ("WAVE", 4);
    if (big)
    {
        header.write ("ds64", 4);
        header.writeInt (28);
        // The 36 is the ds64 chunk itself, 8 bytes of header and 28 of body.
        header.writeInt64 (4 + 36 + 8 + fmtChunk + 8 + dataBytes);
        header.writeInt64 (dataBytes);
        header.writeInt64 (layout.framesHeld);
        header.writeInt (0);
    }
    header.write ("fmt ", 4);
    // The length without the pad byte, which only the enclosing size counts.
    header.writeInt ((int) fmt.getSize());
    header.write (fmt.getData(), fmt.getSize());
    if (fmt.getSize() & 1)
        header.writeByte (0);
    header.write ("data", 4);
    header.writeInt (big ? -1 : (int) (juce::uint32) dataBytes);
    layout.stream = std::make_unique<SplicedStream> (header.getMemoryBlock(), std::move (in), dataStart, dataBytes);
    return layout;
}

Layout checkAiff (std::unique_ptr<juce::InputStream> in)
{
    Layout layout;
    const auto total = in->getTotalLength();
    juce::uint8 head[12] = {};
    if (in->read (head, 12) != 12)
    {
        layout.problem = "too short to be an AIFF file";
        return layout;
    }
    juce::MemoryBlock comm;
    juce::int64 frames = -1, frameBytes = 0, soundStart = -1, soundEnd = -1;
    while (in->getPosition() + 8 <= total)
    {
        juce::uint8 chunk[8];
        if (in->read (chunk, 8) != 8)
            break;
        const auto length = (juce::int64) be32 (chunk + 4);
        const auto start = in->getPosition();
        juce::uint8 body[8] = {};
        if (std::memcmp (chunk, "COMM", 4) == 0 && comm.isEmpty() && length >= 18 && length <= 1024)
        {
            comm.setSize ((size_t) length);
            if (in->read (comm.getData(), (int) length) != (int) length)
                comm.reset();
            else
            {
                const auto* c = static_cast<const juce::uint8*> (comm.getData());
                frames = be32 (c + 2);
                // Sample sizes round up to whole bytes: 12-bit stereo takes 4 bytes per frame.
                frameBytes = (juce::int64) be16 (c) * ((be16 (c + 6) + 7) / 8);
            }
        }
        else if (std::memcmp (chunk, "SSND", 4) == 0 && soundStart < 0 && in->read (body, 8) == 8)
        {
            // The body opens with an offset and a block size, 4 bytes each; the samples start
            // after both, plus the offset.
            soundStart = start + 8 + be32 (body);
            soundEnd = std::min (total, start + length);
        }
        const auto next = start + length + (length & 1);
        if (next > total || ! in->setPosition (next))
            break;
    }
    if (comm.isEmpty() || frameBytes <= 0)
    {
        layout.problem = "it has no usable COMM chunk";
        return layout;
    }
    layout.declaredFrames = frames;
    // No SSND chunk, or an offset past its end, gives zero frames and not a problem. With 1000
    // frames declared, 6-byte frames and 3000 bytes there, 500 are held.
    layout.framesHeld = soundStart < 0 ? 0 : std::min (frames, std::max ((juce::int64) 0, soundEnd - soundStart) / frameBytes);
    const auto dataBytes = layout.framesHeld * frameBytes;

    // The same file as it should have been: its COMM chunk, counting the frames there are, and one SSND chunk
    // of them; JUCE's reader sees no other chunk (its walk over markers and instrument chunks trusts their
    // lengths).
    auto* c = static_cast<juce::uint8*> (comm.getData());
    // Big-endian, so 300 frames become 0, 0, 1, 44. The count fits four bytes because it is at
    // most the one read from them.
    for (int i = 0; i < 4; ++i)
        c[2 + i] = (juce::uint8) (layout.framesHeld >> (24 - 8 * i));
    const auto commChunk = (juce::int64) comm.getSize() + (comm.getSize() & 1);
    juce::MemoryOutputStream header;
    header.write ("FORM", 4);
    // The 16 covers the SSND chunk's id, length, offset and block size.
    header.writeIntBigEndian ((int) (juce::uint32) (4 + 8 + commChunk + 16 + dataBytes));
    header.write (head + 8, 4); // AIFF or AIFC
    header.write ("COMM", 4);
    header.writeIntBigEndian ((int) comm.getSize());
    header.write (comm.getData(), comm.getSize());
    if (comm.getSize() & 1)
        header.writeByte (0);
    header.write ("SSND", 4);
    header.writeIntBigEndian ((int) (juce::uint32) (8 + dataBytes));
    // A zero offset, since the spliced range already begins at the first sample.
    header.writeIntBigEndian (0);
    header.writeIntBigEndian (0);
    // Without an SSND chunk the start is still -1; it becomes 0, and the empty range means the
    // source is not read.
    layout.stream = std::make_unique<SplicedStream> (header.getMemoryBlock(), std::move (in), std::max ((juce::int64) 0, soundStart), dataBytes);
    return layout;
}
} // namespace qm::render
