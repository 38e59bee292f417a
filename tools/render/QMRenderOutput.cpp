/*
 * Creates JUCE writers for the output formats, and works out the header bytes that a WAV stream of
 * a given length would have. The second job builds on the first: it opens a writer on a probe
 * stream, feeds it silence of that length and keeps only the header.
 */
#include "QMRenderOutput.h"

#include "QMRenderFormats.h"
#include "QMRenderLimits.h"

#include <iostream>
#include <vector>

namespace qm::render
{
// On success the writer owns the stream; on nullptr the stream still belongs to the caller, and
// error gives the reason.
std::unique_ptr<juce::AudioFormatWriter> createWriter (juce::AudioFormat& format, juce::OutputStream* stream, double rate, int numChannels, int bits, std::string& error)
{
    const auto name = format.getFormatName();
    const bool isWav = name.containsIgnoreCase ("wav");
    const bool isOgg = name.containsIgnoreCase ("ogg");
    if (bits == 0)
        bits = isWav ? 32 : 24;
    if (isOgg)
        bits = format.getPossibleBitDepths().getFirst(); // Vorbis has no sample size: --bits does not apply
    if (! format.getPossibleBitDepths().contains (bits))
    {
        juce::StringArray sizes;
        for (auto b : format.getPossibleBitDepths())
            sizes.add (juce::String (b));
        error = "--bits " + std::to_string (bits) + " cannot be written as " + name.toStdString() + " (it takes " + sizes.joinIntoString (", ").toStdString() + ")";
        return nullptr;
    }
    // Vorbis at its fourth-best setting (about 256 kbit/s); the lossless formats take no quality.
    const int quality = isOgg ? std::max (0, format.getQualityOptions().size() - 3) : 0;
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream, rate, (unsigned) numChannels, bits, {}, quality));
    if (writer == nullptr)
        error = "cannot write " + name.toStdString() + " at " + rateText (rate) + " Hz with " + std::to_string (numChannels) + " channels";
    return writer;
}

juce::MemoryBlock wavHeaderFor (juce::AudioFormat& format, double rate, int numChannels, int bits, juce::int64 frames, std::string& error)
{
    juce::MemoryBlock header;
    auto* probe = new HeaderProbe (header);
    auto writer = createWriter (format, probe, rate, numChannels, bits, error);
    if (writer == nullptr)
    {
        delete probe;
        return {};
    }
    // Read while probe still exists, since the writer deletes it on reset. The header ends here
    // and the samples begin.
    const auto headerEnd = probe->getPosition();
    std::vector<float> silence ((size_t) readBlock, 0.0f);
    std::vector<const float*> pointers ((size_t) numChannels, silence.data());
    // All channels share one silent block, and the last call takes the rest: 100000 frames go as
    // 65536 and 34464.
    for (juce::int64 pos = 0; pos < frames; pos += readBlock)
        writer->writeFromFloatArrays (pointers.data(), numChannels, (int) std::min ((juce::int64) readBlock, frames - pos));
    writer.reset(); // writes the final header
    header.setSize ((size_t) headerEnd);
    return header;
}
} // namespace qm::render
