/*
 * Keeps three things in step: the list of instances, the device's open channels and the graph's
 * connections. Changes of instances, channels or device end in rewire, which clamps and opens
 * channels as the change needs, replaces the connections, tells the listeners and saves if asked.
 * Construction opens the device, restores the instances and only then connects the player, so
 * audio starts on a populated graph. Destruction saves first, then cuts the device off before the
 * nodes go. While the device is lost the assignments are left alone, so that its return can
 * restore the same wiring.
 */
#include "QMStandaloneHost.h"

#include "QMJuceCompat.h"

#include "platform/QMPlatform.h"

#include <algorithm>
#include <climits>

namespace
{
using Graph = juce::AudioProcessorGraph;
using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;
using NodeType = QMInstanceGraphStore::NodeType;

// With no channels the upper bound becomes 0, so the result is 0 rather than negative. Channel 5
// of 2 gives 1, channel -1 of 2 gives 0, and channel 5 of 0 gives 0.
int clampToRange (int channel, int numChannels) noexcept
{
    return std::min (std::max (channel, 0), std::max (numChannels - 1, 0));
}

// The position of a device channel among the device's active channels (which reach the graph packed
// in ascending order), or -1 if it is not active.
int graphChannelFor (const juce::BigInteger& activeChannels, int deviceChannel)
{
    // An instance on a closed channel gets -1, and rebuildConnections then leaves that side
    // unconnected.
    if (deviceChannel < 0 || ! activeChannels[deviceChannel])
        return -1;

    // Counts the active channels below this one. With channels 0, 2 and 5 active, device channel 5
    // passes 0 and 2 and so becomes graph channel 2.
    int ordinal = 0;
    for (int bit = activeChannels.findNextSetBit (0); bit >= 0 && bit < deviceChannel; bit = activeChannels.findNextSetBit (bit + 1))
        ++ordinal;

    return ordinal;
}
} // namespace

//==============================================================================
QMStandaloneHost::QMStandaloneHost (QMSettingsFile* settingsFile,
                                    const DeviceManagerPreparer& prepareDeviceManager,
                                    QMDeviceWatch::Timing deviceWatchTiming)
    : store (settingsFile),
      deviceWatch (deviceManager, player, deviceWatchTiming)
{
    // Before JUCE's JACK device type first looks for a server: without one, libjack prints six lines of
    // errors at every look, which the retries of a lost JACK device would repeat every few seconds.
    qm::platform::silenceJackLibrary();

    if (prepareDeviceManager)
        prepareDeviceManager (deviceManager);

    store.openDevice (deviceManager);

    // With no device of any type present (no audio server, no sound card) the device manager picks no
    // type, and the settings would show a blank one; the first type stands in.
    if (deviceManager.getCurrentAudioDeviceType().isEmpty())
        if (const auto& types = deviceManager.getAvailableDeviceTypes(); ! types.isEmpty())
            deviceManager.setCurrentAudioDeviceType (types.getFirst()->getTypeName(), false);

    // Channels and connections come back as the file has them; the rewire at the end of this
    // constructor fits them to the device that really opened.
    restoreInstances();

    // Assignments and connections are left as they are, so that onReturned finds each instance on
    // its old channels.
    deviceWatch.onStopped = [this]
    {
        // No blocks come any more: the meters fall to silence instead of holding the last peaks.
        for (int i = 0; i < instances.size(); ++i)
            if (auto* processor = getInstanceProcessor (i))
            {
                processor->inputPeak.store (0.0f, std::memory_order_relaxed);
                processor->outputPeak.store (0.0f, std::memory_order_relaxed);
            }
        sendChangeMessage();
    };
    // The returned device may have fewer channels than the lost one, so this counts as a device
    // change. Clamping is right again now that the channel lists are filled.
    deviceWatch.onReturned = [this]
    { rewire (Change::device, Save::no); };

    deviceManager.addChangeListener (this);
    // The player has the graph before the watch is registered as the device's callback. A running
    // device starts calling as soon as the callback is added, and its first block then already
    // finds the processors.
    player.setProcessor (&graph);
    deviceManager.addAudioCallback (&deviceWatch);

    rewire (Change::device, Save::no);
}

QMStandaloneHost::~QMStandaloneHost()
{
    // Must come first: describeGraph reads the nodes and the instance list, and after the clearing
    // below it would write an empty graph over the user's instances.
    saveState();

    // Without the listener no device change can start a rewire during the teardown. The callback
    // goes before the player's processor, so no block arrives while the graph is being detached.
    deviceManager.removeChangeListener (this);
    deviceManager.removeAudioCallback (&deviceWatch);
    player.setProcessor (nullptr);

    // The instances and the two node pointers hold counted references, so a node is deleted only
    // when they let go of it as well as the graph.
    graph.clear();
    instances.clear();
    outputNode = nullptr;
    inputNode = nullptr;
}

//==============================================================================
QMStandaloneHost::Instance* QMStandaloneHost::getInstance (int index) noexcept
{
    return juce::isPositiveAndBelow (index, instances.size()) ? &instances.getReference (index) : nullptr;
}

QMAudioProcessor* QMStandaloneHost::getInstanceProcessor (int index) const
{
    if (! juce::isPositiveAndBelow (index, instances.size()))
        return nullptr;

    const auto& node = instances.getReference (index).node;
    return node != nullptr ? dynamic_cast<QMAudioProcessor*> (node->getProcessor()) : nullptr;
}

void QMStandaloneHost::addInstance (int inputChannel, int outputChannel, const juce::MemoryBlock* state, pse::QMModelKind model)
{
    // With no device both lists stay empty, and both channels become 0.
    juce::StringArray inputNames, outputNames;
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        inputNames = device->getInputChannelNames();
        outputNames = device->getOutputChannelNames();
    }

    auto processor = std::make_unique<QMAudioProcessor> (model);

    inputChannel = clampToRange (inputChannel, inputNames.size());
    outputChannel = clampToRange (outputChannel, outputNames.size());

    // The state goes in before the processor joins the graph, so restoring does not run alongside
    // audio. The size is capped because setStateInformation takes an int.
    if (state != nullptr && state->getSize() > 0)
        processor->setStateInformation (state->getData(), (int) std::min<size_t> (state->getSize(), INT_MAX));

    // The graph takes ownership of the processor. If it refuses the node, the instance list stays
    // unchanged and nothing is saved.
    auto node = graph.addNode (std::move (processor), {}, Graph::UpdateKind::async);
    if (node == nullptr)
        return;

    instances.add (Instance { node, inputChannel, outputChannel });

    rewire (Change::instances, Save::yes);
}

void QMStandaloneHost::removeInstance (int index)
{
    if (! juce::isPositiveAndBelow (index, instances.size()))
        return;

    // A copy of the counted pointer, which keeps the node alive after its list entry is gone so
    // that its ID can still be read.
    const auto node = instances.getReference (index).node;
    instances.remove (index);

    if (node != nullptr)
        graph.removeNode (node->nodeID, Graph::UpdateKind::async);

    rewire (Change::removal, Save::yes);
}

void QMStandaloneHost::setInstanceBypassed (int index, bool bypassed)
{
    auto* processor = getInstanceProcessor (index);
    // An unchanged value ends here too, so it causes no gesture, no change message and no save.
    if (processor == nullptr || processor->isBypassed() == bypassed)
        return;

    // The gesture marks the change as one complete edit for the parameter's listeners. The value
    // is normalised: 1 is bypassed, 0 is engaged.
    auto& parameter = processor->getBypassParam();
    parameter.beginChangeGesture();
    parameter.setValueNotifyingHost (bypassed ? 1.0f : 0.0f);
    parameter.endChangeGesture();

    // Bypass touches neither channels nor connections, so this goes without rewire.
    sendChangeMessage();
    saveState();
}

void QMStandaloneHost::setInstanceChannels (int index, int inputChannel, int outputChannel)
{
    auto* instance = getInstance (index);
    if (instance == nullptr)
        return;

    // A value outside the device's range does no harm here: applyChannelAssignments skips it and
    // rebuildConnections finds no graph channel for it. The next saveState, at the latest the
    // destructor's, writes the new channels.
    instance->inputChannel = inputChannel;
    instance->outputChannel = outputChannel;

    rewire (Change::instances, Save::no);
}

// The order matters. Clamping settles which channels are needed, opening them settles the device's
// active-channel mask, and rebuildConnections translates that mask into graph channels. Connecting
// before opening would leave a newly assigned channel silent.
void QMStandaloneHost::rewire (Change change, Save save)
{
    if (change == Change::device)
        clampChannelAssignments();

    if (change != Change::removal)
        applyChannelAssignments();

    rebuildConnections();
    sendChangeMessage();

    // Last, so that the file gets the clamped channels and the new connections.
    if (save == Save::yes)
        saveState();
}

// Instances may end up sharing a channel: when a device with eight inputs gives way to one with
// two, inputs 0, 1 and 5 become 0, 1 and 1. Going back to eight inputs does not undo this.
void QMStandaloneHost::clampChannelAssignments()
{
    int numInputs = 0, numOutputs = 0;
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        numInputs = device->getInputChannelNames().size();
        numOutputs = device->getOutputChannelNames().size();
    }

    for (auto& instance : instances)
    {
        instance.inputChannel = clampToRange (instance.inputChannel, numInputs);
        instance.outputChannel = clampToRange (instance.outputChannel, numOutputs);
    }
}

void QMStandaloneHost::applyChannelAssignments()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (applyingDeviceSetup || device == nullptr)
        return;

    // Starts from the open channels and only adds bits: with channel 0 open and instances on 0 and
    // 3, the wanted mask is 0 and 3.
    const auto current = deviceManager.getAudioDeviceSetup();
    auto wanted = current;

    // Only channels the device has are asked for: an assignment beyond them (possible until the next
    // clamp) could not be opened, and a huge index would make the channel mask enormous.
    const auto numInputs = device->getInputChannelNames().size();
    const auto numOutputs = device->getOutputChannelNames().size();

    if (wanted.inputDeviceName.isNotEmpty())
    {
        for (const auto& instance : instances)
            if (juce::isPositiveAndBelow (instance.inputChannel, numInputs))
                wanted.inputChannels.setBit (instance.inputChannel);

        // With the default flag on, the device manager would choose the channels itself and ignore
        // the mask.
        wanted.useDefaultInputChannels = false;
    }

    if (wanted.outputDeviceName.isNotEmpty())
    {
        for (const auto& instance : instances)
            if (juce::isPositiveAndBelow (instance.outputChannel, numOutputs))
                wanted.outputChannels.setBit (instance.outputChannel);

        wanted.useDefaultOutputChannels = false;
    }

    // Avoids reopening the device for nothing. It also ends the round trip: a setup made below
    // comes back later as a change message, and the rewire it starts finds nothing left to open.
    if (wanted == current)
        return;

    const auto wasApplying = applyingDeviceSetup;
    // While this is set, a nested call and a change reported during the setup both return at once
    // instead of starting another setup.
    applyingDeviceSetup = true;
    // The second argument makes this the user's explicit choice, which the device manager keeps in
    // its stored state. A failure is only logged; the graph is then wired to whatever channels are
    // open.
    const auto error = deviceManager.setAudioDeviceSetup (wanted, true);
    if (error.isNotEmpty())
        juce::Logger::writeToLog ("[Quillmar] Could not activate assigned channels: " + error);
    applyingDeviceSetup = wasApplying;
}

void QMStandaloneHost::rebuildConnections()
{
    if (inputNode == nullptr || outputNode == nullptr)
        return;

    // The graph returns its connections by value, so removing them inside the loop does not
    // disturb the iteration.
    for (const auto& connection : graph.getConnections())
        graph.removeConnection (connection, qm::compat::graphNoUpdate());

    const auto setup = deviceManager.getAudioDeviceSetup();
    juce::StringArray inputNames, outputNames;
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        inputNames = device->getInputChannelNames();
        outputNames = device->getOutputChannelNames();
    }

    auto connectIfPossible = [this] (const Graph::Connection& connection)
    {
        if (graph.canConnect (connection))
            graph.addConnection (connection, qm::compat::graphNoUpdate());
    };

    for (const auto& instance : instances)
    {
        if (instance.node == nullptr)
            continue;

        const auto nodeId = instance.node->nodeID;

        // With inputs 2 and 3 active, an instance on device input 3 is fed from graph channel 1.
        // Instances may share a channel: each gets the same input, and the graph sums what arrives
        // at one output.
        if (const auto g = graphChannelFor (setup.inputChannels, instance.inputChannel); g >= 0)
            connectIfPossible ({ { inputNode->nodeID, g }, { nodeId, 0 } });

        if (const auto h = graphChannelFor (setup.outputChannels, instance.outputChannel); h >= 0)
            connectIfPossible ({ { nodeId, 0 }, { outputNode->nodeID, h } });

        if (auto* processor = dynamic_cast<QMAudioProcessor*> (instance.node->getProcessor()))
            processor->setChannelNames (inputNames[instance.inputChannel], outputNames[instance.outputChannel]);
    }

    // The edits above each asked for no update, so the graph is rebuilt once for all of them.
    qm::compat::rebuildGraph (graph);
}

void QMStandaloneHost::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &deviceManager || applyingDeviceSetup)
        return;

    // While the device is lost its channel lists are empty: clamping would move every instance to
    // channel 0, and the return would not restore the wiring. The listeners still hear of the change.
    if (deviceWatch.isStopped())
    {
        sendChangeMessage();
        return;
    }

    rewire (Change::device, Save::no);
}

//==============================================================================
void QMStandaloneHost::saveState()
{
    store.save (deviceManager, describeGraph());
}

void QMStandaloneHost::restoreInstances()
{
    // A failed load leaves no nodes behind, so the nodes created here are the only input and
    // output.
    if (! loadInstanceGraph())
    {
        createDefaultIONodes();
        migrateLegacyInstances();
    }

    // Reached with an empty list when the stored graph was usable but held no instance.
    if (instances.isEmpty())
        addInstance (0, 0, nullptr, pse::QMModelKind::full);
}

bool QMStandaloneHost::loadInstanceGraph()
{
    const auto saved = store.loadGraph();
    if (! saved.has_value())
        return false;

    resetGraph();

    for (const auto& savedNode : saved->nodes)
    {
        // A node ID already taken: the later element is dropped.
        const Graph::NodeID nodeId { savedNode.uid };
        if (graph.getNodeForId (nodeId) != nullptr)
            continue;

        std::unique_ptr<juce::AudioProcessor> processor;
        switch (savedNode.type)
        {
            case NodeType::audioInput:
                processor = std::make_unique<IOProcessor> (IOProcessor::audioInputNode);
                break;
            case NodeType::audioOutput:
                processor = std::make_unique<IOProcessor> (IOProcessor::audioOutputNode);
                break;
            case NodeType::instance:
                processor = std::make_unique<QMAudioProcessor> (savedNode.model);
                break;
            case NodeType::other:
                continue;
        }

        // Nodes get their saved IDs back because the saved connections name their ends by ID.
        auto node = graph.addNode (std::move (processor), nodeId, qm::compat::graphNoUpdate());
        if (node == nullptr)
            continue;

        if (savedNode.type == NodeType::audioInput)
        {
            inputNode = node;
        }
        else if (savedNode.type == NodeType::audioOutput)
        {
            outputNode = node;
        }
        else if (auto* instanceProcessor = dynamic_cast<QMAudioProcessor*> (node->getProcessor()))
        {
            const auto& state = savedNode.state;
            if (state.getSize() > 0)
                instanceProcessor->setStateInformation (state.getData(), (int) std::min<size_t> (state.getSize(), INT_MAX));

            instances.add (Instance { node, savedNode.inputChannel, savedNode.outputChannel });
        }
    }

    // Drops the nodes and instances already added, so that the migration starts from an empty
    // graph.
    if (inputNode == nullptr || outputNode == nullptr)
    {
        resetGraph();
        return false;
    }

    // Connections need both ends, so they follow the nodes. Those leading to a skipped node are
    // refused by canConnect.
    for (const auto& connection : saved->connections)
        if (graph.canConnect (connection))
            graph.addConnection (connection, qm::compat::graphNoUpdate());

    graph.removeIllegalConnections (qm::compat::graphNoUpdate());
    qm::compat::rebuildGraph (graph);
    return true;
}

void QMStandaloneHost::createDefaultIONodes()
{
    inputNode = graph.addNode (std::make_unique<IOProcessor> (IOProcessor::audioInputNode), {}, Graph::UpdateKind::async);
    outputNode = graph.addNode (std::make_unique<IOProcessor> (IOProcessor::audioOutputNode), {}, Graph::UpdateKind::async);
}

void QMStandaloneHost::migrateLegacyInstances()
{
    // Each addInstance saves, so the first migrated instance already rewrites the file in the current format.
    for (const auto& legacy : store.loadLegacyInstances())
        addInstance (legacy.inputChannel, legacy.outputChannel, &legacy.state, pse::QMModelKind::full);

    if (instances.isEmpty())
    {
        // An empty state is passed as null, and the processor then keeps its initial settings.
        const auto state = store.loadLegacyState();
        addInstance (0, 0, state.getSize() > 0 ? &state : nullptr, pse::QMModelKind::full);
    }
}

//==============================================================================
QMInstanceGraphStore::Graph QMStandaloneHost::describeGraph() const
{
    QMInstanceGraphStore::Graph description;

    // The graph keeps its nodes in ID order; sorting here keeps the file in that order regardless.
    std::vector<Graph::Node*> nodes;
    for (auto* node : graph.getNodes())
        nodes.push_back (node);
    std::sort (nodes.begin(), nodes.end(), [] (auto* a, auto* b)
               { return a->nodeID < b->nodeID; });

    for (auto* node : nodes)
    {
        QMInstanceGraphStore::Node saved;
        saved.uid = node->nodeID.uid;

        if (node == inputNode.get())
        {
            saved.type = NodeType::audioInput;
        }
        else if (node == outputNode.get())
        {
            saved.type = NodeType::audioOutput;
        }
        else if (auto* processor = dynamic_cast<QMAudioProcessor*> (node->getProcessor()))
        {
            saved.type = NodeType::instance;
            saved.model = processor->getCurrentModel();

            // Only nodes in the instance list have channels; hasChannels tells the store whether
            // the two numbers mean anything.
            const auto index = findInstanceIndex (node);
            saved.hasChannels = index >= 0;
            if (saved.hasChannels)
            {
                saved.inputChannel = instances.getReference (index).inputChannel;
                saved.outputChannel = instances.getReference (index).outputChannel;
            }

            processor->getStateInformation (saved.state);
        }

        description.nodes.push_back (std::move (saved));
    }

    for (const auto& connection : graph.getConnections())
        description.connections.push_back (connection);

    return description;
}

int QMStandaloneHost::findInstanceIndex (const juce::AudioProcessorGraph::Node* node) const
{
    for (int i = 0; i < instances.size(); ++i)
        if (instances.getReference (i).node.get() == node)
            return i;

    return -1;
}

// The two node pointers go together with the nodes: rebuildConnections takes non-null pointers as
// nodes that are in the graph.
void QMStandaloneHost::resetGraph()
{
    graph.clear (Graph::UpdateKind::async);
    instances.clear();
    inputNode = nullptr;
    outputNode = nullptr;
}
