// libFuzzer target: quillmar-render's repair of WAV and AIFF headers, on memory. A repaired stream must be the
// input's own samples under a header of its format chunk and a few dozen bytes (never more than the file
// holds), and JUCE's reader must read it as no more frames than the repair found.

#include "QMInputRepair.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const bool wav = std::memcmp (data, "RIFF", 4) == 0 || std::memcmp (data, "RF64", 4) == 0;
    const bool aiff = std::memcmp (data, "FORM", 4) == 0;
    if (! wav && ! aiff)
        return 0;

    auto in = std::make_unique<juce::MemoryInputStream> (data, size, false);
    auto layout = wav ? qm::render::repairWav (std::move (in)) : qm::render::checkAiff (std::move (in));
    if (layout.stream == nullptr)
        return 0; // refused, with a reason
    if (! layout.problem.empty())
        abort();

    // A repaired WAV file is its header (at most 1024 bytes of format chunk and 76 of the rest) and samples
    // that the input holds.
    const auto total = layout.stream->getTotalLength();
    if (total > (juce::int64) size + 1024 + 76)
    {
        fprintf (stderr, "%zu bytes in, a stream of %lld out\n", size, (long long) total);
        abort();
    }
    if (aiff && layout.framesHeld > layout.declaredFrames)
        abort();

    // JUCE's reader over the repaired file, as the renderer reads it.
    std::unique_ptr<juce::AudioFormatReader> reader;
    if (wav)
        reader.reset (juce::WavAudioFormat().createReaderFor (layout.stream.release(), true));
    else
        reader.reset (juce::AiffAudioFormat().createReaderFor (layout.stream.release(), true));
    if (reader == nullptr)
        return 0;
    if (layout.framesHeld >= 0 && reader->lengthInSamples > layout.framesHeld)
    {
        fprintf (stderr, "the reader finds %lld frames, the repair %lld\n", (long long) reader->lengthInSamples, (long long) layout.framesHeld);
        abort();
    }

    // Read what is there, a piece at a time, as the renderer does.
    const auto frames = std::min (reader->lengthInSamples, layout.framesHeld >= 0 ? layout.framesHeld : (juce::int64) size);
    if (reader->numChannels < 1 || reader->numChannels > 64)
        return 0;
    juce::AudioBuffer<float> block ((int) reader->numChannels, 4096);
    for (juce::int64 pos = 0; pos < frames; pos += 4096)
        reader->read (&block, 0, (int) std::min ((juce::int64) 4096, frames - pos), pos, true, true);
    return 0;
}
