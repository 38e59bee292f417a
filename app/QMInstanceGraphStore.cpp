#include "QMInstanceGraphStore.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>

namespace
{
using ProcessorGraph = juce::AudioProcessorGraph;

const juce::String audioSetupKey ("audioSetup");
const juce::String instanceGraphKey ("instanceGraph");
const juce::String legacyStateKey ("filterState");

// Node IDs read from the settings must be positive: JUCE reads ID 0 as "pick a fresh one", and IDs
// are unsigned, so a negative one would wrap to the top of the range and make later fresh IDs wrap too.
bool isUsableNodeId (int uid) noexcept { return uid > 0; }

// Graph channel numbers stop below the MIDI pseudo-channel; nothing here carries MIDI.
bool isAudioChannel (int channel) noexcept { return channel >= 0 && channel < ProcessorGraph::midiChannelIndex; }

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
                filter->setAttribute ("model", (int) pse::toStoredModel (node.model));
                if (node.hasChannels)
                {
                    filter->setAttribute ("input", node.inputChannel);
                    filter->setAttribute ("output", node.outputChannel);
                }
                filter->createNewChildElement ("STATE")->addTextElement (node.state.toBase64Encoding());
                break;
            case NodeType::other:
                break;
        }
    }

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

//==============================================================================
namespace
{
// True if the element or one below it has text beside element children.
bool hasMixedContent (const juce::XmlElement& element)
{
    bool text = false, elements = false;
    for (auto* child = element.getFirstChildElement(); child != nullptr; child = child->getNextElement())
    {
        if (child->isTextElement())
        {
            text = true;
            continue;
        }
        elements = true;
        if (hasMixedContent (*child))
            return true;
    }
    return text && elements;
}
} // namespace

bool QMInstanceGraphStore::isWellFormedText (const void* data, size_t numBytes)
{
    auto* bytes = static_cast<const char*> (data);
    if (numBytes >= 3 && juce::CharPointer_UTF8::isByteOrderMark (bytes))
    {
        bytes += 3;
        numBytes -= 3;
    }
    if (numBytes > (size_t) std::numeric_limits<int>::max() || std::memchr (bytes, 0, numBytes) != nullptr)
        return false;
    return juce::CharPointer_UTF8::isValidString (bytes, (int) numBytes);
}

bool QMInstanceGraphStore::setAsideIfUnreadable (const juce::File& settingsFile)
{
    juce::MemoryBlock content;
    if (! settingsFile.existsAsFile() || ! settingsFile.loadFileAsData (content))
        return false;

    // JUCE's XML reader steps past the end of text that is not UTF-8 (a stray lead byte swallows the
    // terminator), so such a file is never parsed: the application writes nothing else.
    bool unreadable = ! isWellFormedText (content.getData(), content.getSize());
    if (! unreadable)
    {
        const auto document = juce::XmlDocument::parse (settingsFile);
        if (document == nullptr)
            return false; // the properties reader ignores what does not parse

        for (auto* value : document->getChildWithTagNameIterator ("VALUE"))
            if (auto* stored = value->getFirstChildElement(); stored != nullptr && ! stored->isTextElement())
                unreadable = unreadable || hasMixedContent (*stored);
    }

    if (! unreadable)
        return false;

    const auto aside = settingsFile.getSiblingFile (settingsFile.getFileName() + ".unreadable");
    juce::Logger::writeToLog ("[Quillmar] Settings file could not be read and was moved aside: " + aside.getFullPathName());
    return settingsFile.moveFileTo (aside) || settingsFile.deleteFile();
}

QMInstanceGraphStore::QMInstanceGraphStore (QMSettingsFile* settingsFile) noexcept
    : settings (settingsFile)
{
}

void QMInstanceGraphStore::openDevice (juce::AudioDeviceManager& deviceManager) const
{
    // With a saved setup, ask for one channel each way and fall back to the default device if the saved
    // one is gone; without one, let the device manager's own defaults decide.
    std::unique_ptr<juce::XmlElement> savedSetup;
    if (settings != nullptr)
        savedSetup = settings->getXmlValue (audioSetupKey);

    if (savedSetup == nullptr)
    {
        deviceManager.initialise (0, 0, nullptr, false, {}, nullptr);
        return;
    }

    // JUCE reads this attribute with plain int arithmetic, which overflows on absurd values.
    if (savedSetup->hasAttribute ("audioDeviceBufferSize"))
        savedSetup->setAttribute ("audioDeviceBufferSize", readIntAttribute (*savedSetup, "audioDeviceBufferSize"));

    juce::AudioDeviceManager::AudioDeviceSetup preferred;
    preferred.sampleRate = 48000.0;
    preferred.bufferSize = 64;
    deviceManager.initialise (1, 1, savedSetup.get(), true, {}, &preferred);
}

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
        if (! type.has_value() || ! isUsableNodeId (uid))
            continue;

        Node node;
        node.uid = (juce::uint32) uid;
        node.type = *type;

        if (node.type == NodeType::instance)
        {
            node.model = pse::fromStoredModel (readIntAttribute (*element, "model"));
            node.inputChannel = readIntAttribute (*element, "input");
            node.outputChannel = readIntAttribute (*element, "output");

            if (auto* stateElement = element->getChildByName ("STATE"))
                node.state = decodeBase64 (stateElement->getAllSubText());
        }

        graph.nodes.push_back (std::move (node));
    }

    for (auto* element : xml->getChildWithTagNameIterator ("CONNECTION"))
    {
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

std::vector<QMInstanceGraphStore::LegacyInstance> QMInstanceGraphStore::loadLegacyInstances() const
{
    std::vector<LegacyInstance> result;
    if (settings == nullptr)
        return result;

    const auto xml = settings->getXmlValue (instanceGraphKey);
    if (xml == nullptr || ! xml->hasTagName ("QuillmarInstances"))
        return result;

    for (auto* element : xml->getChildWithTagNameIterator ("Instance"))
        result.push_back ({ decodeBase64 (element->getStringAttribute ("state")),
                            readIntAttribute (*element, "input"),
                            readIntAttribute (*element, "output") });

    return result;
}

juce::MemoryBlock QMInstanceGraphStore::loadLegacyState() const
{
    return settings != nullptr ? decodeBase64 (settings->getValue (legacyStateKey)) : juce::MemoryBlock();
}

void QMInstanceGraphStore::save (const juce::AudioDeviceManager& deviceManager, const Graph& graph)
{
    if (settings == nullptr)
        return;

    if (auto setupXml = deviceManager.createStateXml())
        settings->setValue (audioSetupKey, setupXml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
    else
        settings->setValue (audioSetupKey, juce::String());

    settings->setValue (instanceGraphKey, toXml (graph).toString());
    settings->saveIfNeeded();
}

//==============================================================================
int QMInstanceGraphStore::parseInteger (juce::StringRef text) noexcept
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

int QMInstanceGraphStore::readIntAttribute (const juce::XmlElement& element, juce::StringRef name)
{
    return parseInteger (element.getStringAttribute (name));
}

// JUCE sizes the block from the declared count before decoding, so a damaged count (negative, overflowing,
// or larger than the text can carry) would allocate without limit; such texts count as undecodable.
juce::MemoryBlock QMInstanceGraphStore::decodeBase64 (const juce::String& text)
{
    const auto dot = text.indexOfChar ('.');
    if (dot <= 0)
        return {};

    const auto declaredSize = parseInteger (text.substring (0, dot));
    const auto numChars = (std::int64_t) text.length() - dot - 1;
    if (declaredSize < 0 || (std::int64_t) declaredSize > (numChars * 6 + 7) / 8)
        return {};

    juce::MemoryBlock bytes;
    if (! bytes.fromBase64Encoding (text))
        bytes.reset();
    return bytes;
}
