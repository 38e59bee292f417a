#pragma once

#include "QMSettingsFile.h"
#include "model/QMModelKind.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include <optional>
#include <vector>

/** The host's part of the user settings file: the device setup under "audioSetup", the instance graph
    under "instanceGraph", and the older formats ("QuillmarInstances" lists, the single "filterState").

    It translates between the file and plain descriptions of the graph; the host builds and owns the
    graph itself. Reading never fails: what cannot be read is left out of the description.

    Threads: message thread only. */
class QMInstanceGraphStore
{
public:
    enum class NodeType
    {
        audioInput,
        audioOutput,
        instance, // a QMAudioProcessor
        other // saved with its ID only; never read back
    };

    /** One graph node as the file keeps it. */
    struct Node
    {
        juce::uint32 uid = 0;
        NodeType type = NodeType::other;
        pse::QMModelKind model = pse::QMModelKind::full; // instance; stored as 1 (Lite) or 0 (Full)
        bool hasChannels = true; // instance: "input" and "output" are written (always true when read)
        int inputChannel = 0; // device channel indices, as stored (not clamped)
        int outputChannel = 0;
        juce::MemoryBlock state; // instance: the processor's state; empty when there is none to restore
    };

    /** The instance graph: nodes in ascending ID order when saved, in document order when read. */
    struct Graph
    {
        std::vector<Node> nodes;
        std::vector<juce::AudioProcessorGraph::Connection> connections;
    };

    /** One entry of the older "QuillmarInstances" list. */
    struct LegacyInstance
    {
        juce::MemoryBlock state; // empty when the text did not decode
        int inputChannel = 0;
        int outputChannel = 0;
    };

    /** The settings file may be null: nothing is then read or written. It must outlive the store. */
    explicit QMInstanceGraphStore (QMSettingsFile* settings) noexcept;

    /** Opens the audio device: from the saved "audioSetup" (falling back to the default device, preferring
        48000 Hz and 64 samples), else from the device manager's own defaults. */
    void openDevice (juce::AudioDeviceManager& deviceManager) const;

    /** The "FILTERGRAPH" under "instanceGraph", or nothing when there is none. Nodes of an unknown type
        or with an ID below 1, and connections between such IDs or on channels beyond the audio
        channels, are left out. Whether the graph has its input and output nodes is for the caller. */
    std::optional<Graph> loadGraph() const;

    /** The entries of an older "QuillmarInstances" list under "instanceGraph", in document order. */
    std::vector<LegacyInstance> loadLegacyInstances() const;

    /** The older single-instance state under "filterState"; empty when absent or undecodable. */
    juce::MemoryBlock loadLegacyState() const;

    /** Writes "audioSetup" (the device manager's state, or empty) and "instanceGraph", then saves the file
        at once if either changed. */
    void save (const juce::AudioDeviceManager& deviceManager, const Graph& graph);

    //==============================================================================
    /** QMSettingsFile::parseInteger of the attribute's text; 0 when the attribute is missing. */
    static int readIntAttribute (const juce::XmlElement& element, juce::StringRef name);

private:
    QMSettingsFile* settings = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMInstanceGraphStore)
};
