#pragma once

#include "QMRenderOptions.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <string>

namespace qm::render
{
/** A compressed file cannot tell how many frames it really holds until it has been decoded, and
    its decoder answers with silence past the end; a length claimed beyond this many frames per byte
    of the file (more than FLAC's most compact silence) is not believed. */
constexpr juce::int64 maxFramesPerCompressedByte = 8192;

/** An input opened for reading: its reader, and how many frames of it are rendered. */
struct Source
{
    std::unique_ptr<juce::TemporaryFile> spool; // standard input, copied to disk so that it can be read like a file
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::int64 length = 0; // the frames rendered: what the file holds, never more than its header claims
    int numChannels = 0;
    double rate = 0;
    juce::int64 declaredFrames = -1; // what the header promised, when it promised more than the file holds
};

/** Opens the input (a file, or standard input for "-") and works out how much of it is read; no
    samples are decoded yet. Returns an exit code. */
int openInput (const Options& options, Source& source, std::string& error);
} // namespace qm::render
