#pragma once

#include "platform/QMPlatform.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <string>
#include <vector>

namespace qm::render
{
/** A pending file as a stream for JUCE's writers, buffered. A write that fails is kept in the file (JUCE's Ogg
    writer ignores write results, and the others write their last buffer when they are deleted), so that its
    commit refuses anything incomplete. The file must outlive the stream. The rendering thread. */
class CommittedFileStream : public juce::OutputStream
{
public:
    explicit CommittedFileStream (platform::PendingFile& fileToWrite) : file (fileToWrite) { buffer.reserve (bufferSize); }
    ~CommittedFileStream() override { flush(); }

    juce::int64 getPosition() override { return position; }

    bool setPosition (juce::int64 newPosition) override
    {
        flush();
        if (! file.setPosition (newPosition))
            return false;
        position = newPosition;
        return true;
    }

    void flush() override
    {
        if (! buffer.empty())
            file.write (buffer.data(), buffer.size());
        buffer.clear();
    }

    bool write (const void* data, size_t numBytes) override
    {
        if (file.hasFailed())
            return false;
        if (buffer.size() + numBytes > bufferSize)
            flush();
        if (numBytes >= bufferSize)
            file.write (data, numBytes);
        else
            buffer.insert (buffer.end(), static_cast<const char*> (data), static_cast<const char*> (data) + numBytes);
        position += (juce::int64) numBytes;
        return ! file.hasFailed();
    }

private:
    static constexpr size_t bufferSize = 1 << 16;
    platform::PendingFile& file;
    std::vector<char> buffer;
    juce::int64 position = 0;
};

/** The output as the format wants it: 16-, 24- or 32-bit (float for WAV); null with a message when
    this format cannot take it. */
std::unique_ptr<juce::AudioFormatWriter> createWriter (juce::AudioFormat& format, juce::OutputStream* stream, double rate, int numChannels, int bits, std::string& error);

/** Standard output as a stream that a WAV writer can seek back in to finish its header: the header,
    worked out beforehand for the whole output, goes out first; what the writer writes over it, first
    and again at the end, is kept, and when the writer deletes the stream, headerMatches says whether
    the header it wrote last is the one that went out. The samples go out as they are written. */
class StandardOutputStream : public juce::OutputStream
{
public:
    StandardOutputStream (juce::MemoryBlock finalHeader, bool& headerMatchesToSet)
        : header (std::move (finalHeader)), written (header.getSize()), headerMatches (headerMatchesToSet) {}

    ~StandardOutputStream() override { headerMatches = written == header; }

    juce::int64 getPosition() override { return position; }
    void flush() override { std::cout.flush(); }

    bool setPosition (juce::int64 newPosition) override
    {
        if (newPosition > (juce::int64) header.getSize() && newPosition != end)
            return false; // only the header can be written again
        position = newPosition;
        return true;
    }

    bool write (const void* data, size_t numBytes) override
    {
        auto* bytes = static_cast<const char*> (data);
        const auto headerSize = (juce::int64) header.getSize();
        if (position < headerSize)
        {
            const auto n = (size_t) std::min ((juce::int64) numBytes, headerSize - position);
            written.copyFrom (bytes, (int) position, n);
            position += (juce::int64) n;
            bytes += n;
            numBytes -= n;
            if (! sentHeader && position == headerSize)
            {
                std::cout.write (static_cast<const char*> (header.getData()), (std::streamsize) header.getSize());
                sentHeader = true;
                end = std::max (end, headerSize);
            }
        }
        if (numBytes > 0)
        {
            if (position != end || ! sentHeader)
                return false;
            std::cout.write (bytes, (std::streamsize) numBytes);
            position += (juce::int64) numBytes;
            end = position;
        }
        return (bool) std::cout;
    }

private:
    juce::MemoryBlock header, written;
    bool& headerMatches;
    juce::int64 position = 0, end = 0;
    bool sentHeader = false;
};

/** A stream that keeps only where a writer has got to and the bytes of its header (the first
    headerSize bytes), so that a WAV header can be worked out for an output that is not written yet. */
class HeaderProbe : public juce::OutputStream
{
public:
    explicit HeaderProbe (juce::MemoryBlock& headerToFill) : header (headerToFill) { header.setSize (headerSize, true); }

    juce::int64 getPosition() override { return position; }
    void flush() override {}

    bool setPosition (juce::int64 newPosition) override
    {
        position = newPosition;
        return true;
    }

    bool write (const void* data, size_t numBytes) override
    {
        if (position < headerSize)
            header.copyFrom (data, (int) position, (size_t) std::min ((juce::int64) numBytes, headerSize - position));
        position += (juce::int64) numBytes;
        return true;
    }

    static constexpr juce::int64 headerSize = 4096; // more than any WAV header without metadata

private:
    juce::MemoryBlock& header;
    juce::int64 position = 0;
};

/** The header a WAV writer of this format ends with after `frames` frames: the writer run over a
    probe, with silence for the samples. Empty, with a message, when the writer cannot be made. */
juce::MemoryBlock wavHeaderFor (juce::AudioFormat& format, double rate, int numChannels, int bits, juce::int64 frames, std::string& error);
} // namespace qm::render
