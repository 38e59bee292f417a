#pragma once

#include "QMRenderOptions.h"

#include "platform/QMPlatform.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <string>

namespace qm::render
{
/** A compressed file cannot tell how many frames it really holds until it has been decoded, and
    its decoder answers with silence past the end; a length claimed beyond this many frames per byte
    of the file (more than FLAC's most compact silence) is not believed. */
constexpr juce::int64 maxFramesPerCompressedByte = 8192;

/** MP3 carries the most frames per byte at its lowest bit rate, 8 kbit/s (MPEG 2.5 at 8 kHz: 576 frames in
    a frame of 72 bytes), 8 frames per byte; an MP3 file's claim is believed up to that (and one frame more).
    FLAC and Ogg Vorbis files are decoded once before the render to learn their length. */
constexpr juce::int64 maxFramesPerMp3Byte = 8;

/** An input opened for reading: its reader, and how many frames of it are rendered. */
struct Source
{
    Source() = default;
    Source (const Source&) = delete;
    ~Source();

    /** True when the file is shorter now than when it was opened: another program has cut it. */
    bool hasShrunk() const;

    std::unique_ptr<juce::TemporaryFile> spool; // standard input or a pipe, copied to disk so that it can be read like a file
    int spoolRemoval = -1; // the spool's registration for removal on SIGINT and SIGTERM
    std::unique_ptr<juce::AudioFormatReader> reader;
    platform::InputFile* file = nullptr; // what the reader reads, owned by it
    juce::int64 fileBytes = 0; // its size when it was opened
    bool compressed = false; // FLAC, Ogg or MP3: a decoder that fails past the real end ends the file as damaged
    juce::int64 length = 0; // the frames rendered: what the file holds, never more than its header claims
    int numChannels = 0;
    double rate = 0;
    juce::int64 declaredFrames = -1; // what the header promised, when it promised more than the file holds
};

/** The largest model container or payload read: more than any model needs (both are a few MB). */
constexpr juce::int64 maxModelFileBytes = 64LL << 20;

/** Reads a whole regular file of at most maxBytes into memory, refusing a larger one (or a device, a folder)
    before reading: false with the reason. Any thread. */
bool readWholeFile (const std::string& path, juce::int64 maxBytes, juce::MemoryBlock& bytes, std::string& error);

/** Opens the input (a file, or standard input for "-") and works out how much of it is read; no
    samples are decoded yet. Returns an exit code. */
int openInput (const Options& options, Source& source, std::string& error);
} // namespace qm::render
