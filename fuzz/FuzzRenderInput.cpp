// libFuzzer target: quillmar-render's reading of its input file (the Lite model renders what was read).

#include "QMEngineFactory.h"
#include "QMRender.h"

#include <juce_core/juce_core.h>

#include <cstdint>

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The Lite model stays decoded for the whole run: each input's engine shares it.
    static const auto model = pse::getBuiltInModel (pse::QMModelKind::lite);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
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
    options.model = 1;
    std::string summary, error;
    qm::render::renderFile (options, summary, error);
    return 0;
}
