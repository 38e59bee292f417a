#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <string>

namespace qm::render
{
/** One audio file format the renderer knows, whether this build can read or write it. */
struct FileFormat
{
    std::string name; // "WAV", "FLAC", ...
    std::string extensions; // the file name endings that choose it, e.g. ".aif .aiff .aifc"
    bool canRead = false, canWrite = false;
};

/** Every format the renderer knows, in the order they are listed to the user. */
const std::vector<FileFormat>& fileFormats();

/** The readers of this build in a manager: WAV, AIFF, and FLAC, Ogg Vorbis and MP3 as built. Any thread. */
void registerReadableFormats (juce::AudioFormatManager& formats);

/** A new writer-side format object for a file name's extension (case ignored); null when no format
    of this build writes such files. */
std::unique_ptr<juce::AudioFormat> createFormatForOutput (const juce::String& fileName);

/** The frames a FLAC stream really decodes to, read from its current position to its end or its first
    damaged frame; -1 when this build has no FLAC or the stream is not FLAC. Its header's count is only a
    claim (0 means unknown), and past what decodes JUCE's reader answers with silence. Any thread. */
juce::int64 countFlacFrames (juce::InputStream& in);

/** The same for an Ogg Vorbis stream: the frames it decodes to, whatever its last page claims. */
juce::int64 countOggFrames (juce::InputStream& in);

/** "WAV, AIFF, ..." : the names of the formats this build can read (or write). */
std::string readableFormatList();
std::string writableFormatList();

/** A sample rate as messages give it: "48000", or "12345.67" for a rate that is not whole. */
std::string rateText (double rate);
} // namespace qm::render
