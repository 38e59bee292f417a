#pragma once

class QMPluginProcessor;

/** The processor that createPluginFilter last made on the calling thread, handed over once (nullptr
    afterwards, or if it made none). The LV2 entry point calls it right after JUCE's wrapper has made an
    instance, to reach that instance's processor; the wrapper keeps owning it. Host's thread. */
QMPluginProcessor* takeNewestPluginProcessor() noexcept;
