#pragma once

#include "QMAudioProcessor.h"
#include "QMDeviceWatch.h"
#include "QMInstanceGraphStore.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_data_structures/juce_data_structures.h>

#include <functional>

/** The standalone application's plug-in host: one audio device, one processor graph, and any number of
    mono QMAudioProcessor instances between the device's input and output.

    Each instance reads one device input channel and writes one device output channel. The host opens
    the channels the instances need, wires them into the graph, keeps the wiring valid when the device
    changes, and announces every change through its ChangeBroadcaster base. It keeps the device setup
    and the instance graph in the user settings file through its QMInstanceGraphStore.

    Threads: every member function runs on the message thread. The audio thread only runs the player,
    the graph and the instances' processBlock. */
class QMStandaloneHost : public juce::ChangeListener,
                         public juce::ChangeBroadcaster
{
public:
    /** One hosted processor and the device channels (indices into the device's channel name lists)
        it reads and writes. */
    struct Instance
    {
        juce::AudioProcessorGraph::Node::Ptr node;
        int inputChannel = 0;
        int outputChannel = 0;
    };

    /** Called with the device manager before it opens a device; tests use it to offer device types
        of their own. */
    using DeviceManagerPreparer = std::function<void (juce::AudioDeviceManager&)>;

    /** Opens the audio device, restores the instances from the settings (or creates one Full instance on
        the first channels) and starts audio. The settings file may be null; it must outlive the host. */
    explicit QMStandaloneHost (QMSettingsFile* settings,
                               const DeviceManagerPreparer& prepareDeviceManager = {},
                               QMDeviceWatch::Timing deviceWatchTiming = {});

    /** Saves, stops audio, deletes the instances and closes the device. */
    ~QMStandaloneHost() override;

    juce::AudioDeviceManager& getDeviceManager() noexcept { return deviceManager; }
    const juce::AudioProcessorGraph& getGraph() const noexcept { return graph; }
    juce::AudioProcessorGraph::Node* getInputNode() const noexcept { return inputNode.get(); }
    juce::AudioProcessorGraph::Node* getOutputNode() const noexcept { return outputNode.get(); }

    /** Watches the device and reopens it when it goes away; while it is lost, the instances keep their
        channel assignments and the host's listeners are told of the loss and of the return. */
    QMDeviceWatch& getDeviceWatch() noexcept { return deviceWatch; }
    const QMDeviceWatch& getDeviceWatch() const noexcept { return deviceWatch; }

    int getNumInstances() const noexcept { return instances.size(); }

    /** Null when the index is out of range. The pointer is valid until the next change of the list. */
    Instance* getInstance (int index) noexcept;

    /** The instance's processor, or null when the index is out of range. */
    QMAudioProcessor* getInstanceProcessor (int index) const;

    /** Appends an instance of the given model on the given device channels, clamped
        to the device; restores the state block if one is given. Then wires it and saves. */
    void addInstance (int inputChannel, int outputChannel, const juce::MemoryBlock* state, pse::QMModelKind model);

    /** Deletes the instance and saves. The device channels it used stay open. */
    void removeInstance (int index);

    /** Sets the instance's bypass parameter; saves only when the value changes. */
    void setInstanceBypassed (int index, bool bypassed);

    /** Moves the instance to other device channels (stored as given, clamped on the next device change).
        Does not save. */
    void setInstanceChannels (int index, int inputChannel, int outputChannel);

    /** The device manager's change: clamps, opens and rewires the channels, then notifies. */
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    //==============================================================================
    /** Stores the device setup and the instance graph in the settings file, which is saved at once if
        anything changed. */
    void saveState();

private:
    /** What changed, and so what rewire does before it rewires the graph and notifies the listeners. */
    enum class Change
    {
        device, // every assignment is moved into the device's channel range, then the channels are opened
        instances, // an instance came or moved: the assigned channels are opened
        removal // an instance went: nothing is opened (and nothing closed)
    };

    /** Whether rewire ends by saving the settings. */
    enum class Save
    {
        no,
        yes
    };

    /** The one way the host brings the device and the graph in line with its instances after a change:
        clamps and opens the channels as the change needs, rewires, notifies and saves if asked. */
    void rewire (Change change, Save save);

    /** Rebuilds the graph from the settings: the stored instance graph, else fresh input and output
        nodes with the instances of the older formats; at least one instance. */
    void restoreInstances();

    /** Moves every channel assignment into the current device's channel range. */
    void clampChannelAssignments();

    /** Makes sure every assigned channel is open on the device; never closes one. */
    void applyChannelAssignments();

    /** Replaces every graph connection by the wiring of the instances' device channels. */
    void rebuildConnections();

    /** Rebuilds the graph from the stored instance graph; false (and nothing restored) when there is
        none or it lacks an input or output node. */
    bool loadInstanceGraph();

    /** Adds fresh audio input and output nodes. */
    void createDefaultIONodes();

    /** Takes over the instances of the older formats (a list, else a single state); at least one. */
    void migrateLegacyInstances();

    int findInstanceIndex (const juce::AudioProcessorGraph::Node* node) const;
    void resetGraph();

    /** The graph as the settings file keeps it: nodes in ID order, the instances' channels and states. */
    QMInstanceGraphStore::Graph describeGraph() const;

    juce::AudioDeviceManager deviceManager;
    QMInstanceGraphStore store;
    juce::AudioProcessorGraph graph;
    juce::AudioProcessorPlayer player;
    QMDeviceWatch deviceWatch; // the device manager's callback; passes everything on to player
    juce::AudioProcessorGraph::Node::Ptr inputNode;
    juce::AudioProcessorGraph::Node::Ptr outputNode;
    juce::Array<Instance> instances;
    bool applyingDeviceSetup = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMStandaloneHost)
};
