#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

// The WAV and AIFF chunk walks: pure functions over a stream, which read no more than the stream holds.

namespace qm::render
{
/** What the walk over a file's chunks found. */
struct Layout
{
    std::unique_ptr<juce::InputStream> stream; // what the reader should read (the file, or a repaired copy of its header around its samples)
    juce::int64 declaredFrames = -1; // the frames the header promised; -1 when it does not say
    juce::int64 framesHeld = -1; // the whole frames the file holds; -1 when only decoding can tell
    std::string problem; // why the file cannot be read at all
};

/** A RIFF or RF64 WAV file rebuilt as JUCE's reader expects one: the format chunk, then one data
    chunk that holds exactly the whole frames the file has. The data chunk may come before the format
    chunk; a data length of zero or 0xFFFFFFFF (what programs writing to a pipe leave) means "up to the
    end"; any other length is a claim, checked against the bytes there are. Any thread. */
Layout repairWav (std::unique_ptr<juce::InputStream> in);

/** An AIFF or AIFF-C file rebuilt from its COMM chunk and the whole frames its SSND chunk holds (its data
    runs to the end of the file or of its chunk, whichever comes first); the other chunks are left out. Any
    thread. */
Layout checkAiff (std::unique_ptr<juce::InputStream> in);
} // namespace qm::render
