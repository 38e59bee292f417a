#pragma once

#include <juce_core/juce_core.h>

namespace qmtest
{
/** A folder of its own under the system's temporary folder, deleted with everything in it at the end:
    named with a fresh UUID, so that tests run at the same time (ctest -j) or one after another never
    share or delete each other's files. */
struct ScratchFolder
{
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
    ScratchFolder (const ScratchFolder&) = delete;
    ScratchFolder& operator= (const ScratchFolder&) = delete;

    juce::File file (const char* name) const { return folder.getChildFile (name); }

    const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("qm_settings_" + juce::Uuid().toString());
};

/** The names in a folder, sorted. */
inline juce::StringArray namesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
        names.add (f.getFileName());
    names.sort (false);
    return names;
}
} // namespace qmtest
