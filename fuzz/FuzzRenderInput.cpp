// libFuzzer target: quillmar-render's reading of a WAV file (the Lite model renders what was read).
// It fails when a render writes more than 64 times the bytes of its input.

#include "QMEngineFactory.h"
#include "QMRender.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The Lite model stays decoded for the whole run: each input's engine shares it.
    static const auto model = pse::getBuiltInModel (pse::QMModelKind::lite);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    // The WAV reading only: the renderer also takes FLAC, Ogg Vorbis, AIFF and MP3 by their content, whose
    // decoders (and whose most compact silence, far beyond 64 to 1) are not this target's subject.
    if (size < 4 || (std::memcmp (data, "RIFF", 4) != 0 && std::memcmp (data, "RF64", 4) != 0))
        return 0;

    static const juce::File folder = []
    {
        auto f = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("quillmar-fuzz-render-" + juce::String (juce::Time::currentTimeMillis()) + "-"
                                    + juce::String (juce::Random::getSystemRandom().nextInt()));
        f.createDirectory();
        return f;
    }();

    const auto input = folder.getChildFile ("in.wav");
    const auto output = folder.getChildFile ("out.wav");
    input.replaceWithData (data, size);
    output.deleteFile();

    qm::render::Options options;
    options.input = input.getFullPathName().toStdString();
    options.output = output.getFullPathName().toStdString();
    options.model = pse::QMModelKind::lite;
    std::string summary, error;
    qm::render::renderFile (options, summary, error);

    // A render writes about what it read: float output of 8-bit input is four times its size. A short or
    // damaged file that makes it write far more is padding what it never held.
    if (output.getSize() > 64 * (juce::int64) size)
    {
        fprintf (stderr, "%zu bytes read, %lld written\n", size, (long long) output.getSize());
        abort();
    }
    return 0;
}
