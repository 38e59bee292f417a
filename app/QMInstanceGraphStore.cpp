/*
 * Keeps the audio device set-up and the graph of instances as XML values in a settings file. save
 * writes both; openDevice and loadGraph read them back, while loadLegacyInstances and
 * loadLegacyState read two other stored forms. Without a settings file the loaders return nothing,
 * save does nothing and openDevice starts without a saved set-up. Numbers are parsed through
 * readIntAttribute, and loadGraph checks IDs and channels one by one, so a bad value costs a node
 * or a connection and not the whole graph.
 */
#include "QMInstanceGraphStore.h"

#include <algorithm>
#include <cstdint>

namespace
{
using ProcessorGraph = juce::AudioProcessorGraph;

const juce::String audioSetupKey ("audioSetup");
// Two layouts share this key and are told apart by the root tag: FILTERGRAPH for loadGraph,
// QuillmarInstances for loadLegacyInstances.
const juce::String instanceGraphKey ("instanceGraph");
const juce::String legacyStateKey ("filterState");

// Node IDs read from the settings must be positive: JUCE reads ID 0 as "pick a fresh one", and IDs
// are unsigned, so a negative one would wrap to the top of the range and make later fresh IDs wrap too.
bool isUsableNodeId (int uid) noexcept { return uid > 0; }

// Graph channel numbers stop below the MIDI pseudo-channel; nothing here carries MIDI.
bool isAudioChannel (int channel) noexcept { return channel >= 0 && channel < ProcessorGraph::midiChannelIndex; }

// The reverse of the switch in toXml. These names are part of the stored format, so changing one
// makes saved nodes of that type unreadable. A node of type other is written without a name, finds
// no match here and is skipped on loading.
std::optional<QMInstanceGraphStore::NodeType> nodeTypeFromName (const juce::String& name)
{
    using NodeType = QMInstanceGraphStore::NodeType;

    if (name == "audioInput")
        return NodeType::audioInput;
    if (name == "audioOutput")
        return NodeType::audioOutput;
    if (name == "quillMAR")
        return NodeType::instance;
    return std::nullopt;
}

juce::XmlElement toXml (const QMInstanceGraphStore::Graph& graph)
{
    using NodeType = QMInstanceGraphStore::NodeType;

    juce::XmlElement root ("FILTERGRAPH");
    root.setAttribute ("version", 2);

    for (const auto& node : graph.nodes)
    {
        auto* filter = root.createNewChildElement ("FILTER");
        filter->setAttribute ("uid", (int) node.uid);

        switch (node.type)
        {
            case NodeType::audioInput:
                filter->setAttribute ("type", "audioInput");
                break;
            case NodeType::audioOutput:
                filter->setAttribute ("type", "audioOutput");
                break;
            case NodeType::instance:
                filter->setAttribute ("type", "quillMAR");
                // Stored through toStoredModel and read back through fromStoredModel, so the
                // numbers in the file need not follow the enum's own.
                filter->setAttribute ("model", (int) pse::toStoredModel (node.model));
                // Without channels both attributes are left out, so no made-up number gets into
                // the file.
                if (node.hasChannels)
                {
                    filter->setAttribute ("input", node.inputChannel);
                    filter->setAttribute ("output", node.outputChannel);
                }
                // MemoryBlock writes its own base64 form, which starts with the byte count and is
                // not the standard one. A standard decoder cannot read it back.
                filter->createNewChildElement ("STATE")->addTextElement (node.state.toBase64Encoding());
                break;
            case NodeType::other:
                break;
        }
    }

    // The ends refer to nodes by the uid written above, so IDs have to be kept when a graph is
    // restored.
    for (const auto& connection : graph.connections)
    {
        auto* element = root.createNewChildElement ("CONNECTION");
        element->setAttribute ("srcFilter", (int) connection.source.nodeID.uid);
        element->setAttribute ("srcChannel", connection.source.channelIndex);
        element->setAttribute ("dstFilter", (int) connection.destination.nodeID.uid);
        element->setAttribute ("dstChannel", connection.destination.channelIndex);
    }

    return root;
}
} // namespace

QMInstanceGraphStore::QMInstanceGraphStore (QMSettingsFile* settingsFile) noexcept
    : settings (settingsFile)
{
}

// There are three ways through: a set-up naming a device is opened, one naming only a type selects
// that type, and none at all leaves every device closed.
void QMInstanceGraphStore::openDevice (juce::AudioDeviceManager& deviceManager) const
{
    // With a saved setup, ask for one channel each way and fall back to the default device if the saved
    // one is gone; without one, let the device manager's own defaults decide.
    std::unique_ptr<juce::XmlElement> savedSetup;
    if (settings != nullptr)
        savedSetup = settings->getXmlValue (audioSetupKey);

    // A set-up saved while no device was chosen names a device type and no device: that is no choice,
    // so the start is a first start (nothing opened), on that type.
    if (savedSetup != nullptr && savedSetup->hasTagName ("DEVICESETUP")
        && savedSetup->getStringAttribute ("audioOutputDeviceName").isEmpty()
        && savedSetup->getStringAttribute ("audioInputDeviceName").isEmpty())
    {
        const auto type = savedSetup->getStringAttribute ("deviceType");
        deviceManager.initialise (0, 0, nullptr, false, {}, nullptr);
        // Set after initialise, so the saved type has the last word. The false says that this is
        // not a choice made by the user.
        if (type.isNotEmpty())
            deviceManager.setCurrentAudioDeviceType (type, false);
        return;
    }

    // No channels are asked for and no default is allowed, so no device is opened.
    if (savedSetup == nullptr)
    {
        deviceManager.initialise (0, 0, nullptr, false, {}, nullptr);
        return;
    }

    // JUCE reads this attribute with plain int arithmetic, which overflows on absurd values.
    if (savedSetup->hasAttribute ("audioDeviceBufferSize"))
        savedSetup->setAttribute ("audioDeviceBufferSize", readIntAttribute (*savedSetup, "audioDeviceBufferSize"));

    // A preference for when the manager does not take its values from savedSetup: 64 samples at
    // 48000 Hz are about 1.33 ms a block.
    juce::AudioDeviceManager::AudioDeviceSetup preferred;
    preferred.sampleRate = 48000.0;
    preferred.bufferSize = 64;
    deviceManager.initialise (1, 1, savedSetup.get(), true, {}, &preferred);
}

// An empty optional means that no graph is stored in this form, which differs from a stored graph
// without nodes. Damaged entries are skipped one at a time.
std::optional<QMInstanceGraphStore::Graph> QMInstanceGraphStore::loadGraph() const
{
    if (settings == nullptr)
        return std::nullopt;

    const auto xml = settings->getXmlValue (instanceGraphKey);
    if (xml == nullptr || ! xml->hasTagName ("FILTERGRAPH"))
        return std::nullopt;

    Graph graph;

    for (auto* element : xml->getChildWithTagNameIterator ("FILTER"))
    {
        const auto type = nodeTypeFromName (element->getStringAttribute ("type"));
        const auto uid = readIntAttribute (*element, "uid");
        // An unknown type or an unusable ID drops this node only; the loop goes on with the next.
        if (! type.has_value() || ! isUsableNodeId (uid))
            continue;

        Node node;
        node.uid = (juce::uint32) uid;
        node.type = *type;

        // Model, channels and state are read for instances only; toXml writes them for no other
        // type. A missing STATE leaves the state block as it was created.
        if (node.type == NodeType::instance)
        {
            node.model = pse::fromStoredModel (readIntAttribute (*element, "model"));
            node.inputChannel = readIntAttribute (*element, "input");
            node.outputChannel = readIntAttribute (*element, "output");

            if (auto* stateElement = element->getChildByName ("STATE"))
                node.state = QMSettingsFile::decodeBase64 (stateElement->getAllSubText());
        }

        graph.nodes.push_back (std::move (node));
    }

    for (auto* element : xml->getChildWithTagNameIterator ("CONNECTION"))
    {
        // These tests look at the numbers alone. A connection to a node that was skipped above is
        // still returned, so the caller cannot assume that both ends exist.
        const auto srcFilter = readIntAttribute (*element, "srcFilter");
        const auto srcChannel = readIntAttribute (*element, "srcChannel");
        const auto dstFilter = readIntAttribute (*element, "dstFilter");
        const auto dstChannel = readIntAttribute (*element, "dstChannel");

        if (! isUsableNodeId (srcFilter) || ! isUsableNodeId (dstFilter) || ! isAudioChannel (srcChannel) || ! isAudioChannel (dstChannel))
            continue;

        graph.connections.push_back ({ { ProcessorGraph::NodeID { (juce::uint32) srcFilter }, srcChannel },
                                       { ProcessorGraph::NodeID { (juce::uint32) dstFilter }, dstChannel } });
    }

    return graph;
}

// Reads the key that loadGraph reads but wants another root tag, so at most one of the two finds
// anything. Once save has run, the key holds a FILTERGRAPH and this returns an empty list.
std::vector<QMInstanceGraphStore::LegacyInstance> QMInstanceGraphStore::loadLegacyInstances() const
{
    std::vector<LegacyInstance> result;
    if (settings == nullptr)
        return result;

    const auto xml = settings->getXmlValue (instanceGraphKey);
    if (xml == nullptr || ! xml->hasTagName ("QuillmarInstances"))
        return result;

    for (auto* element : xml->getChildWithTagNameIterator ("Instance"))
        result.push_back ({ QMSettingsFile::decodeBase64 (element->getStringAttribute ("state")),
                            readIntAttribute (*element, "input"),
                            readIntAttribute (*element, "output") });

    return result;
}

// A single state under a key of its own. save does not write that key, so the value stays beside a
// newer graph.
juce::MemoryBlock QMInstanceGraphStore::loadLegacyState() const
{
    return settings != nullptr ? QMSettingsFile::decodeBase64 (settings->getValue (legacyStateKey)) : juce::MemoryBlock();
}

void QMInstanceGraphStore::save (const juce::AudioDeviceManager& deviceManager, const Graph& graph)
{
    if (settings == nullptr)
        return;

    // The manager gives no XML when it has no explicit set-up to store. The empty string then
    // replaces an earlier value, which would otherwise come back at the next start.
    if (auto setupXml = deviceManager.createStateXml())
        settings->setValue (audioSetupKey, setupXml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
    else
        settings->setValue (audioSetupKey, juce::String());

    settings->setValue (instanceGraphKey, toXml (graph).toString());
    // Called once, after both values are set, so the set-up and the graph are saved together.
    settings->saveIfNeeded();
}

//==============================================================================
int QMInstanceGraphStore::readIntAttribute (const juce::XmlElement& element, juce::StringRef name)
{
    // Takes the attribute as text and leaves the parsing to parseInteger, because getIntAttribute
    // uses the int arithmetic that can overflow. A missing attribute arrives as an empty string.
    return QMSettingsFile::parseInteger (element.getStringAttribute (name));
}
