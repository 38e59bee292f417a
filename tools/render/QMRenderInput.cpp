#include "QMRenderInput.h"

#include "QMInputRepair.h"
#include "QMRenderFormats.h"
#include "QMRenderLimits.h"

#include <cstring>
#include <iostream>
#include <limits>

namespace qm::render
{
namespace
{
    /** Copies standard input to a temporary file in pieces, so that a pipe costs disk rather than memory.
        False when the copy cannot be written. */
    bool spoolStandardInput (Source& source)
    {
        source.spool = std::make_unique<juce::TemporaryFile> (".input");
        auto out = source.spool->getFile().createOutputStream();
        if (out == nullptr)
            return false;
        std::vector<char> buffer (1 << 16);
        while (std::cin.read (buffer.data(), (std::streamsize) buffer.size()) || std::cin.gcount() > 0)
            if (! out->write (buffer.data(), (size_t) std::cin.gcount()))
                return false;
        out->flush();
        return out->getStatus().wasOk();
    }
} // namespace

int openInput (const Options& options, Source& source, std::string& error)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const bool fromStdin = options.input == "-";
    const auto name = fromStdin ? std::string ("standard input") : cwd.getChildFile (options.input).getFullPathName().toStdString();

    std::unique_ptr<juce::InputStream> in;
    if (fromStdin && ! spoolStandardInput (source))
    {
        error = "cannot read standard input: it cannot be copied to the temporary folder";
        return badInputFile;
    }
    {
        auto file = std::make_unique<juce::FileInputStream> (fromStdin ? source.spool->getFile() : cwd.getChildFile (options.input));
        if (! file->openedOk())
        {
            error = "cannot read " + name + ": it cannot be opened";
            return badInputFile;
        }
        in = std::move (file);
    }

    char magic[12] = {};
    in->read (magic, 12);
    in->setPosition (0);
    const bool isWav = std::memcmp (magic, "RIFF", 4) == 0 || std::memcmp (magic, "RF64", 4) == 0;
    const bool isAiff = std::memcmp (magic, "FORM", 4) == 0;
    const auto fileBytes = in->getTotalLength();

    const bool isFlac = std::memcmp (magic, "fLaC", 4) == 0;

    Layout layout;
    if (isWav)
        layout = repairWav (std::move (in));
    else if (isAiff)
        layout = checkAiff (std::move (in));
    else
    {
        if (isFlac)
        {
            layout.framesHeld = countFlacFrames (*in);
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
        reader->lengthInSamples = layout.framesHeld;
    }
    auto length = reader->lengthInSamples;
    if (layout.framesHeld >= 0)
        length = std::min (length, layout.framesHeld);
    else
        length = std::min (length, std::max ((juce::int64) 1, fileBytes) * maxFramesPerCompressedByte);
    if (layout.declaredFrames > length)
        source.declaredFrames = layout.declaredFrames;
    else if (layout.declaredFrames < 0 && layout.framesHeld < 0 && reader->lengthInSamples > length)
        source.declaredFrames = reader->lengthInSamples;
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
