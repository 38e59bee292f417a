// The function every JUCE plugin wrapper (LV2, VST3) calls to make an instance; host's thread.

#include "QMPluginEntry.h"

#include "QMEditor.h"
#include "QMLocalisation.h"
#include "QMPluginProcessor.h"

namespace
{
thread_local QMPluginProcessor* newestProcessor = nullptr;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // Once per loaded plugin binary, before its first editor: the instance editor of the application and
    // the translation table of the user's language.
    [[maybe_unused]] static const bool userInterfaceReady = []
    {
        QMEditor::installAsProcessorEditor();
        return installTranslations();
    }();

    newestProcessor = new QMPluginProcessor();
    return newestProcessor;
}

QMPluginProcessor* takeNewestPluginProcessor() noexcept
{
    return std::exchange (newestProcessor, nullptr);
}
