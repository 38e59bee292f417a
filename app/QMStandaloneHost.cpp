#include "QMStandaloneHost.h"

#include "QMJuceCompat.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace
{
using Graph = juce::AudioProcessorGraph;
using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;

const juce::String audioSetupKey ("audioSetup");
const juce::String instanceGraphKey ("instanceGraph");
const juce::String legacyStateKey ("filterState");

// Node IDs read from the settings must be positive: JUCE reads ID 0 as "pick a fresh one", and IDs
// are unsigned, so a negative one would wrap to the top of the range and make later fresh IDs wrap too.
bool isUsableNodeId (int uid) noexcept { return uid > 0; }

// Graph channel numbers stop below the MIDI pseudo-channel; nothing here carries MIDI.
bool isAudioChannel (int channel) noexcept { return channel >= 0 && channel < Graph::midiChannelIndex; }

int clampToRange (int channel, int numChannels) noexcept
{
    return std::min (std::max (channel, 0), std::max (numChannels - 1, 0));
}

// The position of a device channel among the device's active channels (which reach the graph packed
// in ascending order), or -1 if it is not active.
int graphChannelFor (const juce::BigInteger& activeChannels, int deviceChannel)
{
    if (deviceChannel < 0 || ! activeChannels[deviceChannel])
        return -1;

    int ordinal = 0;
    for (int bit = activeChannels.findNextSetBit (0); bit >= 0 && bit < deviceChannel; bit = activeChannels.findNextSetBit (bit + 1))
        ++ordinal;

    return ordinal;
}

// JUCE's base-64 form: the byte count in decimal, a full stop, then the characters. JUCE sizes the block
// from the count before decoding, so a damaged count (negative, overflowing, or larger than the text can
// carry) would allocate without limit; such texts count as undecodable here and give no bytes.
juce::MemoryBlock decodeBase64 (const juce::String& text)
{
    const auto dot = text.indexOfChar ('.');
    if (dot <= 0)
        return {};

    const auto declaredSize = QMStandaloneHost::parseInteger (text.substring (0, dot));
    const auto numChars = (std::int64_t) text.length() - dot - 1;
    if (declaredSize < 0 || (std::int64_t) declaredSize > (numChars * 6 + 7) / 8)
        return {};

    juce::MemoryBlock bytes;
    if (! bytes.fromBase64Encoding (text))
        bytes.reset();
    return bytes;
}
} // namespace

//==============================================================================
QMStandaloneHost::QMStandaloneHost (juce::PropertiesFile* settingsFile, const DeviceManagerPreparer& prepareDeviceManager)
    : settings (settingsFile)
{
    if (prepareDeviceManager)
        prepareDeviceManager (deviceManager);

    // With a saved setup, ask for one channel each way and fall back to the default device if the saved
    // one is gone; without one, let the device manager's own defaults decide.
    std::unique_ptr<juce::XmlElement> savedSetup;
    if (settings != nullptr)
        savedSetup = settings->getXmlValue (audioSetupKey);

    if (savedSetup != nullptr)
    {
        // JUCE reads this attribute with plain int arithmetic, which overflows on absurd values.
        if (savedSetup->hasAttribute ("audioDeviceBufferSize"))
            savedSetup->setAttribute ("audioDeviceBufferSize", readIntAttribute (*savedSetup, "audioDeviceBufferSize"));

        juce::AudioDeviceManager::AudioDeviceSetup preferred;
        preferred.sampleRate = 48000.0;
        preferred.bufferSize = 64;
        deviceManager.initialise (1, 1, savedSetup.get(), true, {}, &preferred);
    }
    else
    {
        deviceManager.initialise (0, 0, nullptr, false, {}, nullptr);
    }

    if (! loadInstanceGraph())
    {
        createDefaultIONodes();
        migrateLegacyInstances();
    }

    if (instances.isEmpty())
        addInstance (0, 0, nullptr, 0);

    deviceManager.addChangeListener (this);
    player.setProcessor (&graph);
    deviceManager.addAudioCallback (&player);

    clampChannelAssignments();
    applyChannelAssignments();
    rebuildConnections();
    sendChangeMessage();
}

QMStandaloneHost::~QMStandaloneHost()
{
    saveState();

    deviceManager.removeChangeListener (this);
    deviceManager.removeAudioCallback (&player);
    player.setProcessor (nullptr);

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

void QMStandaloneHost::addInstance (int inputChannel, int outputChannel, const juce::MemoryBlock* state, int model)
{
    juce::StringArray inputNames, outputNames;
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        inputNames = device->getInputChannelNames();
        outputNames = device->getOutputChannelNames();
    }

    auto processor = std::make_unique<QMAudioProcessor> (model);

    inputChannel = clampToRange (inputChannel, inputNames.size());
    outputChannel = clampToRange (outputChannel, outputNames.size());

    if (state != nullptr && state->getSize() > 0)
        processor->setStateInformation (state->getData(), (int) std::min<size_t> (state->getSize(), INT_MAX));

    auto node = graph.addNode (std::move (processor), {}, Graph::UpdateKind::async);
    if (node == nullptr)
        return;

    instances.add (Instance { node, inputChannel, outputChannel });

    applyChannelAssignments();
    rebuildConnections();
    sendChangeMessage();
    saveState();
}

void QMStandaloneHost::removeInstance (int index)
{
    if (! juce::isPositiveAndBelow (index, instances.size()))
        return;

    const auto node = instances.getReference (index).node;
    instances.remove (index);

    if (node != nullptr)
        graph.removeNode (node->nodeID, Graph::UpdateKind::async);

    rebuildConnections();
    sendChangeMessage();
    saveState();
}

void QMStandaloneHost::setInstanceBypassed (int index, bool bypassed)
{
    auto* processor = getInstanceProcessor (index);
    if (processor == nullptr || processor->isBypassed() == bypassed)
        return;

    auto& parameter = processor->getBypassParam();
    parameter.beginChangeGesture();
    parameter.setValueNotifyingHost (bypassed ? 1.0f : 0.0f);
    parameter.endChangeGesture();

    sendChangeMessage();
    saveState();
}

void QMStandaloneHost::setInstanceChannels (int index, int inputChannel, int outputChannel)
{
    auto* instance = getInstance (index);
    if (instance == nullptr)
        return;

    instance->inputChannel = inputChannel;
    instance->outputChannel = outputChannel;

    applyChannelAssignments();
    rebuildConnections();
    sendChangeMessage();
}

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

        wanted.useDefaultInputChannels = false;
    }

    if (wanted.outputDeviceName.isNotEmpty())
    {
        for (const auto& instance : instances)
            if (juce::isPositiveAndBelow (instance.outputChannel, numOutputs))
                wanted.outputChannels.setBit (instance.outputChannel);

        wanted.useDefaultOutputChannels = false;
    }

    if (wanted == current)
        return;

    const auto wasApplying = applyingDeviceSetup;
    applyingDeviceSetup = true;
    const auto error = deviceManager.setAudioDeviceSetup (wanted, true);
    if (error.isNotEmpty())
        juce::Logger::writeToLog ("[Quillmar] Could not activate assigned channels: " + error);
    applyingDeviceSetup = wasApplying;
}

void QMStandaloneHost::rebuildConnections()
{
    if (inputNode == nullptr || outputNode == nullptr)
        return;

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

        if (const auto g = graphChannelFor (setup.inputChannels, instance.inputChannel); g >= 0)
            connectIfPossible ({ { inputNode->nodeID, g }, { nodeId, 0 } });

        if (const auto h = graphChannelFor (setup.outputChannels, instance.outputChannel); h >= 0)
            connectIfPossible ({ { nodeId, 0 }, { outputNode->nodeID, h } });

        if (auto* processor = dynamic_cast<QMAudioProcessor*> (instance.node->getProcessor()))
            processor->setChannelNames (inputNames[instance.inputChannel], outputNames[instance.outputChannel]);
    }

    qm::compat::rebuildGraph (graph);
}

void QMStandaloneHost::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &deviceManager || applyingDeviceSetup)
        return;

    clampChannelAssignments();
    applyChannelAssignments();
    rebuildConnections();
    sendChangeMessage();
}

//==============================================================================
void QMStandaloneHost::saveState()
{
    if (settings == nullptr)
        return;

    if (auto setupXml = deviceManager.createStateXml())
        settings->setValue (audioSetupKey, setupXml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
    else
        settings->setValue (audioSetupKey, juce::String());

    juce::XmlElement root ("FILTERGRAPH");
    root.setAttribute ("version", 2);

    // The graph keeps its nodes in ID order; sorting here keeps the file in that order regardless.
    std::vector<Graph::Node*> nodes;
    for (auto* node : graph.getNodes())
        nodes.push_back (node);
    std::sort (nodes.begin(), nodes.end(), [] (auto* a, auto* b)
               { return a->nodeID < b->nodeID; });

    for (auto* node : nodes)
    {
        auto* filter = root.createNewChildElement ("FILTER");
        filter->setAttribute ("uid", (int) node->nodeID.uid);

        if (node == inputNode.get())
        {
            filter->setAttribute ("type", "audioInput");
        }
        else if (node == outputNode.get())
        {
            filter->setAttribute ("type", "audioOutput");
        }
        else if (auto* processor = dynamic_cast<QMAudioProcessor*> (node->getProcessor()))
        {
            filter->setAttribute ("type", "quillMAR");
            filter->setAttribute ("model", processor->getCurrentModel());

            if (const auto index = findInstanceIndex (node); index >= 0)
            {
                filter->setAttribute ("input", instances.getReference (index).inputChannel);
                filter->setAttribute ("output", instances.getReference (index).outputChannel);
            }

            juce::MemoryBlock state;
            processor->getStateInformation (state);
            filter->createNewChildElement ("STATE")->addTextElement (state.toBase64Encoding());
        }
    }

    for (const auto& connection : graph.getConnections())
    {
        auto* element = root.createNewChildElement ("CONNECTION");
        element->setAttribute ("srcFilter", (int) connection.source.nodeID.uid);
        element->setAttribute ("srcChannel", connection.source.channelIndex);
        element->setAttribute ("dstFilter", (int) connection.destination.nodeID.uid);
        element->setAttribute ("dstChannel", connection.destination.channelIndex);
    }

    settings->setValue (instanceGraphKey, root.toString());
    settings->saveIfNeeded();
}

bool QMStandaloneHost::loadInstanceGraph()
{
    if (settings == nullptr)
        return false;

    const auto xml = settings->getXmlValue (instanceGraphKey);
    if (xml == nullptr || ! xml->hasTagName ("FILTERGRAPH"))
        return false;

    resetGraph();

    for (auto* element : xml->getChildWithTagNameIterator ("FILTER"))
    {
        const auto type = element->getStringAttribute ("type");
        const auto uid = readIntAttribute (*element, "uid");

        std::unique_ptr<juce::AudioProcessor> processor;
        if (type == "audioInput")
            processor = std::make_unique<IOProcessor> (IOProcessor::audioInputNode);
        else if (type == "audioOutput")
            processor = std::make_unique<IOProcessor> (IOProcessor::audioOutputNode);
        else if (type == "quillMAR")
            processor = std::make_unique<QMAudioProcessor> (readIntAttribute (*element, "model") == 1 ? 1 : 0);
        else
            continue;

        const Graph::NodeID nodeId { static_cast<juce::uint32> (uid) };
        if (! isUsableNodeId (uid) || graph.getNodeForId (nodeId) != nullptr)
            continue;

        auto node = graph.addNode (std::move (processor), nodeId, qm::compat::graphNoUpdate());
        if (node == nullptr)
            continue;

        if (type == "audioInput")
        {
            inputNode = node;
        }
        else if (type == "audioOutput")
        {
            outputNode = node;
        }
        else if (auto* instanceProcessor = dynamic_cast<QMAudioProcessor*> (node->getProcessor()))
        {
            if (auto* stateElement = element->getChildByName ("STATE"))
            {
                const auto state = decodeBase64 (stateElement->getAllSubText());
                if (state.getSize() > 0)
                    instanceProcessor->setStateInformation (state.getData(), (int) std::min<size_t> (state.getSize(), INT_MAX));
            }

            instances.add (Instance { node, readIntAttribute (*element, "input"), readIntAttribute (*element, "output") });
        }
    }

    if (inputNode == nullptr || outputNode == nullptr)
    {
        resetGraph();
        return false;
    }

    for (auto* element : xml->getChildWithTagNameIterator ("CONNECTION"))
    {
        const auto srcFilter = readIntAttribute (*element, "srcFilter");
        const auto srcChannel = readIntAttribute (*element, "srcChannel");
        const auto dstFilter = readIntAttribute (*element, "dstFilter");
        const auto dstChannel = readIntAttribute (*element, "dstChannel");

        if (! isUsableNodeId (srcFilter) || ! isUsableNodeId (dstFilter) || ! isAudioChannel (srcChannel) || ! isAudioChannel (dstChannel))
            continue;

        const Graph::Connection connection { { Graph::NodeID { static_cast<juce::uint32> (srcFilter) }, srcChannel },
                                             { Graph::NodeID { static_cast<juce::uint32> (dstFilter) }, dstChannel } };
        if (graph.canConnect (connection))
            graph.addConnection (connection, qm::compat::graphNoUpdate());
    }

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
    if (settings != nullptr)
    {
        if (const auto xml = settings->getXmlValue (instanceGraphKey); xml != nullptr && xml->hasTagName ("QuillmarInstances"))
        {
            for (auto* element : xml->getChildWithTagNameIterator ("Instance"))
            {
                const auto state = decodeBase64 (element->getStringAttribute ("state"));
                const auto output = readIntAttribute (*element, "output");
                const auto input = readIntAttribute (*element, "input");
                addInstance (input, output, &state, 0);
            }
        }
    }

    if (instances.isEmpty())
    {
        const auto text = settings != nullptr ? settings->getValue (legacyStateKey) : juce::String();
        const auto state = decodeBase64 (text);
        addInstance (0, 0, state.getSize() > 0 ? &state : nullptr, 0);
    }
}

//==============================================================================
int QMStandaloneHost::parseInteger (juce::StringRef text) noexcept
{
    auto p = text.text;

    // The blanks of the C locale's isspace.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;

    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = (*p++ == '-');

    // Accumulate towards the limit of the sign and stop there: more digits cannot change the result.
    const std::int64_t limit = negative ? -(std::int64_t) INT_MIN : (std::int64_t) INT_MAX;
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = std::min (limit, value * 10 + (*p - '0'));

    return (int) (negative ? -value : value);
}

int QMStandaloneHost::readIntAttribute (const juce::XmlElement& element, juce::StringRef name)
{
    return parseInteger (element.getStringAttribute (name));
}

//==============================================================================
int QMStandaloneHost::findInstanceIndex (const juce::AudioProcessorGraph::Node* node) const
{
    for (int i = 0; i < instances.size(); ++i)
        if (instances.getReference (i).node.get() == node)
            return i;

    return -1;
}

void QMStandaloneHost::resetGraph()
{
    graph.clear (Graph::UpdateKind::async);
    instances.clear();
    inputNode = nullptr;
    outputNode = nullptr;
}
