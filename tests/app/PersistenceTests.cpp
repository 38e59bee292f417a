#include "HostTestSupport.h"

#include <climits>

using namespace qmtest;

namespace
{
// Builds the state text by hand, so the tests pin the byte layout instead of trusting the code
// that writes it. The order is one byte, a four-byte float and a four-byte int, nine bytes in all.
// JUCE's base64 form puts the byte count first, so every result starts with "9.".
juce::String stateText (bool bypass, float amount, int model)
{
    juce::MemoryOutputStream out;
    out.writeByte (bypass ? 1 : 0);
    out.writeFloat (amount);
    out.writeInt (model);
    return out.getMemoryBlock().toBase64Encoding();
}

struct InstanceSummary
{
    juce::uint32 uid;
    int input, output, model;
    bool bypassed;
    float amount;

    // A uid of 0 on either side matches any uid, so a test can leave the ID open. Equality is
    // therefore not transitive: 3 equals 0 and 0 equals 5, but 3 does not equal 5. The amount gets
    // a small tolerance, while the other fields must match exactly.
    bool operator== (const InstanceSummary& o) const
    {
        return (uid == 0 || o.uid == 0 || uid == o.uid) && input == o.input && output == o.output && model == o.model && bypassed == o.bypassed
               && std::abs (amount - o.amount) < 1.0e-6f;
    }
};

// GoogleTest uses this to print the records when a comparison fails. It has to stay in the same
// namespace as InstanceSummary to be found.
std::ostream& operator<< (std::ostream& os, const InstanceSummary& s)
{
    return os << "{uid " << s.uid << ", in " << s.input << ", out " << s.output << ", model " << s.model
              << ", bypassed " << s.bypassed << ", amount " << s.amount << "}";
}

std::vector<InstanceSummary> summarise (QMStandaloneHost& host)
{
    std::vector<InstanceSummary> result;
    for (int i = 0; i < host.getNumInstances(); ++i)
    {
        auto* p = host.getInstanceProcessor (i);
        result.push_back ({ host.getInstance (i)->node->nodeID.uid,
                            host.getInstance (i)->inputChannel,
                            host.getInstance (i)->outputChannel,
                            pse::toStoredModel (p->getCurrentModel()),
                            p->isBypassed(),
                            p->getAmountParam().get() });
    }
    return result;
}

// The host is usable: I/O nodes present, every instance wired to the device.
void expectWorkingHost (QMStandaloneHost& host)
{
    // A failed ASSERT leaves only this helper, and the calling test goes on with its next line.
    ASSERT_NE (host.getInputNode(), nullptr);
    ASSERT_NE (host.getOutputNode(), nullptr);
    ASSERT_GE (host.getNumInstances(), 1);
    // Each instance needs one connection from the input node and one to the output node, so three
    // instances give six. A leftover or doubled connection fails this as well as a lost one.
    EXPECT_EQ (host.getGraph().getConnections().size(), 2u * (size_t) host.getNumInstances());
    for (int i = 0; i < host.getNumInstances(); ++i)
    {
        EXPECT_TRUE (juce::isPositiveAndBelow (host.getInstance (i)->inputChannel, 8));
        EXPECT_TRUE (juce::isPositiveAndBelow (host.getInstance (i)->outputChannel, 8));
    }
}
} // namespace

TEST_F (HostTest, SaveThenLoadRestoresIdsOrderChannelsAndState)
{
    std::vector<InstanceSummary> before;
    juce::String firstSave;
    {
        auto host = makeHost (settings.get());
        host->addInstance (3, 4, nullptr, pse::QMModelKind::full);
        host->addInstance (7, 1, nullptr, pse::QMModelKind::full);
        host->addInstance (2, 2, nullptr, pse::QMModelKind::full);
        host->removeInstance (1); // leaves a gap in the node IDs
        host->setInstanceBypassed (1, true);
        host->getInstanceProcessor (2)->getAmountParam() = 0.35f;
        host->setInstanceChannels (2, 6, 5);
        before = summarise (*host);
    } // destruction saves
    firstSave = settings->getValue ("instanceGraph");

    reopenSettings();
    auto host = makeHost (settings.get());
    EXPECT_EQ (summarise (*host), before);
    EXPECT_EQ (host->getDeviceManager().getAudioDeviceSetup().outputDeviceName, "Eight");
    host->saveState();
    EXPECT_EQ (settings->getValue ("instanceGraph"), firstSave);
}

TEST_F (HostTest, SavedGraphHasTheDocumentedShape)
{
    auto host = makeHost (settings.get());
    host->setInstanceChannels (0, 0, 3);
    host->saveState();

    const auto xml = settings->getXmlValue ("instanceGraph");
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (settings->getValue ("instanceGraph").startsWith ("<?xml"));
    EXPECT_EQ (xml->getTagName(), "FILTERGRAPH");
    EXPECT_EQ (xml->getStringAttribute ("version"), "2");

    // Each child element becomes one line of tag and attributes, so the comparison below also
    // fixes the order of elements and of attributes. The STATE text is a child of its FILTER and
    // does not show up here, which is why it is checked separately at the end.
    juce::StringArray lines;
    for (auto* e : xml->getChildIterator())
    {
        juce::StringArray attributes;
        for (int i = 0; i < e->getNumAttributes(); ++i)
            attributes.add (e->getAttributeName (i) + "=" + e->getAttributeValue (i));
        lines.add (e->getTagName() + " " + attributes.joinIntoString (" "));
    }

    // The channels of a CONNECTION are not device channels: the instance has output=3 but is wired
    // to dstChannel=1. Only the input and output attributes carry the device's numbering.
    const juce::StringArray expected { "FILTER uid=1 type=audioInput",
                                       "FILTER uid=2 type=audioOutput",
                                       "FILTER uid=3 type=quillMAR model=0 input=0 output=3",
                                       "CONNECTION srcFilter=1 srcChannel=0 dstFilter=3 dstChannel=0",
                                       "CONNECTION srcFilter=3 srcChannel=0 dstFilter=2 dstChannel=1" };
    EXPECT_EQ (lines, expected);
    EXPECT_EQ (findInstanceElement (*xml, 0)->getChildElementAllSubText ("STATE", {}), stateText (false, 1.0f, 0));
}

TEST_F (HostTest, OlderFormatsAreTakenOverAndRewritten)
{
    // The second entry is broken on purpose. Its state cannot be decoded, so it is expected with
    // the default values, and its channels 12 and -3 are expected at the nearest valid ones, 7 and
    // 0.
    const auto list = "<QuillmarInstances>"
                      "<Instance state=\""
                      + stateText (true, 0.5f, 0) + "\" input=\"1\" output=\"2\"/>"
                                                    "<Instance state=\"garbage!\" input=\"12\" output=\"-3\"/>"
                                                    "</QuillmarInstances>";
    struct Case
    {
        const char* name;
        juce::String instanceGraph, filterState;
        std::vector<InstanceSummary> expected;
    };
    // Expected IDs start at 3 because the input and output nodes take 1 and 2. The list is
    // preferred to filterState, so the 0.2 in the second case must not appear, but a list without
    // entries gives way to it. An undecodable filterState still yields one instance with default
    // values.
    const Case cases[] = {
        { "list", list, {}, { { 3, 1, 2, 0, true, 0.5f }, { 4, 7, 0, 0, false, 1.0f } } },
        { "list wins over filterState", list, stateText (true, 0.2f, 0), { { 3, 1, 2, 0, true, 0.5f }, { 4, 7, 0, 0, false, 1.0f } } },
        { "single filterState", {}, stateText (true, 0.25f, 0), { { 3, 0, 0, 0, true, 0.25f } } },
        { "empty list then filterState", "<QuillmarInstances/>", stateText (false, 1.2f, 0), { { 3, 0, 0, 0, false, 1.2f } } },
        { "undecodable filterState", {}, "17.@@@@", { { 3, 0, 0, 0, false, 1.0f } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        startWithSavedDevice();
        // A key is written only when its case has text for it, so the other cases run with that
        // key absent rather than blank.
        if (c.instanceGraph.isNotEmpty())
            settings->setValue ("instanceGraph", c.instanceGraph);
        if (c.filterState.isNotEmpty())
            settings->setValue ("filterState", c.filterState);

        auto host = makeHost (settings.get());
        EXPECT_EQ (summarise (*host), c.expected);

        // The file already holds the current format, and it reproduces the same instances.
        juce::PropertiesFile reread (settingsFile.getFile(), settingsOptions());
        const auto xml = reread.getXmlValue ("instanceGraph");
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getTagName(), "FILTERGRAPH");
        // The first host must be gone before the settings are reopened, because its destructor
        // still saves through the settings it was given. The second host then loads the new
        // format, not the old text.
        host.reset();
        reopenSettings();
        auto again = makeHost (settings.get());
        EXPECT_EQ (summarise (*again), c.expected);
    }
}

TEST_F (HostTest, BadSettingsEndInAWorkingHostAndAValidNextSave)
{
    const auto io = juce::String ("<FILTER uid=\"1\" type=\"audioInput\"/><FILTER uid=\"2\" type=\"audioOutput\"/>");
    const auto inst = [] (const juce::String& attributes, const juce::String& state = stateText (false, 1.0f, 0))
    { return "<FILTER type=\"quillMAR\" " + attributes + "><STATE>" + state + "</STATE></FILTER>"; };
    const auto graph = [] (const juce::String& body)
    { return "<FILTERGRAPH version=\"2\">" + body + "</FILTERGRAPH>"; };

    struct Case
    {
        const char* name;
        juce::String instanceGraph;
        std::vector<InstanceSummary> expected;
    };
    // The fallback instance's node ID depends on the IDs the failed load used; 0 matches any.
    const InstanceSummary fallback { 0, 0, 0, 0, false, 1.0f };

    const Case cases[] = {
        { "not XML", "<FILTERGRAPH><FILTER", { fallback } },
        { "foreign root", "<SOMETHING/>", { fallback } },
        { "no output node", graph ("<FILTER uid=\"1\" type=\"audioInput\"/>" + inst ("uid=\"3\" input=\"1\" output=\"1\"")), { fallback } },
        { "no nodes at all", graph (""), { fallback } },
        { "duplicate uid", graph (io + inst ("uid=\"5\" input=\"1\" output=\"1\"") + inst ("uid=\"5\" input=\"2\" output=\"2\"")), { { 5, 1, 1, 0, false, 1.0f } } },
        { "I/O node with a used uid", graph (io + "<FILTER uid=\"2\" type=\"audioInput\"/>" + inst ("uid=\"4\"")), { { 4, 0, 0, 0, false, 1.0f } } },
        { "unknown and empty types", graph (io + "<FILTER uid=\"3\" type=\"reverb\"/><FILTER uid=\"4\"/>" + inst ("uid=\"6\" model=\"1\"", stateText (false, 1.0f, 1))), { { 6, 0, 0, 1, false, 1.0f } } },
        { "huge and negative channels", graph (io + inst ("uid=\"3\" input=\"-99999999999999\" output=\"99999999999999999999\"")), { { 3, 0, 7, 0, false, 1.0f } } },
        { "huge uid", graph (io + inst ("uid=\"99999999999999999999\"")), { { (juce::uint32) INT_MAX, 0, 0, 0, false, 1.0f } } },
        { "zero and negative uids", graph (io + inst ("uid=\"0\"") + inst ("uid=\"-7\"") + inst ("uid=\" +9xyz\"")), { { 9, 0, 0, 0, false, 1.0f } } },
        { "negative I/O uid", graph ("<FILTER uid=\"-1\" type=\"audioInput\"/><FILTER uid=\"2\" type=\"audioOutput\"/>" + inst ("uid=\"3\" input=\"1\"")), { fallback } },
        { "undecodable and short states", graph (io + inst ("uid=\"3\"", "@@not base64@@") + inst ("uid=\"4\"", "999999999999.AAAA") + "<FILTER uid=\"5\" type=\"quillMAR\"/>"), { { 3, 0, 0, 0, false, 1.0f }, { 4, 0, 0, 0, false, 1.0f }, { 5, 0, 0, 0, false, 1.0f } } },
        { "a model other than 1 is Full", graph (io + inst ("uid=\"3\" model=\"7\"", stateText (false, 1.0f, 7)) + inst ("uid=\"4\" model=\"-1\"")), { { 3, 0, 0, 0, false, 1.0f }, { 4, 0, 0, 0, false, 1.0f } } },
        { "amount beyond its range", graph (io + inst ("uid=\"3\" model=\"1\"", stateText (true, 7.0f, 1))), { { 3, 0, 0, 1, true, 1.2f } } },
        { "bad connections", graph (io + inst ("uid=\"3\"") + "<CONNECTION srcFilter=\"99\" srcChannel=\"0\" dstFilter=\"3\" dstChannel=\"0\"/>" + "<CONNECTION srcFilter=\"1\" srcChannel=\"-5\" dstFilter=\"3\" dstChannel=\"99999999999\"/>" + "<CONNECTION srcFilter=\"3\" srcChannel=\"0\" dstFilter=\"3\" dstChannel=\"0\"/>" + "<CONNECTION srcFilter=\"-1\" srcChannel=\"4096\" dstFilter=\"2\" dstChannel=\"4096\"/>"), { { 3, 0, 0, 0, false, 1.0f } } },
        { "no version, other children", "<FILTERGRAPH><NOTE/>" + io + inst ("uid=\"3\" input=\"4\" output=\"2\"") + "</FILTERGRAPH>", { { 3, 4, 2, 0, false, 1.0f } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        startWithSavedDevice();
        settings->setValue ("instanceGraph", c.instanceGraph);

        auto host = makeHost (settings.get());
        EXPECT_EQ (summarise (*host), c.expected);
        expectWorkingHost (*host);

        host->saveState();
        const auto xml = settings->getXmlValue ("instanceGraph");
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getTagName(), "FILTERGRAPH");
        host.reset();

        reopenSettings();
        auto again = makeHost (settings.get());
        EXPECT_EQ (summarise (*again), c.expected);
    }
}

TEST_F (HostTest, SecondInputNodeReplacesTheFirst)
{
    settings->setValue ("instanceGraph",
                        "<FILTERGRAPH><FILTER uid=\"1\" type=\"audioInput\"/><FILTER uid=\"2\" type=\"audioOutput\"/>"
                        "<FILTER uid=\"4\" type=\"audioInput\"/><FILTER uid=\"3\" type=\"quillMAR\"/></FILTERGRAPH>");
    auto host = makeHost (settings.get());
    ASSERT_NE (host->getInputNode(), nullptr);
    // The later input node becomes the current one, while node 1 stays in the graph. The
    // connection count checked below shows that the instance is still wired only once.
    EXPECT_EQ (host->getInputNode()->nodeID.uid, 4u);
    EXPECT_NE (host->getGraph().getNodeForId (juce::AudioProcessorGraph::NodeID { 1 }), nullptr);
    expectWorkingHost (*host);
}

TEST_F (HostTest, BadAudioSetupFallsBackToADefaultDevice)
{
    // Each pair holds the saved setup and the name of the device expected to open, where a null
    // name stands for no open device.
    const std::pair<const char*, const char*> cases[] = {
        { "<DEVICESETUP deviceType=\"Test\" audioOutputDeviceName=\"Gone\" audioInputDeviceName=\"Gone\"/>", "Eight" },
        { "<DEVICESETUP deviceType=\"Test\" audioOutputDeviceName=\"Two\" audioInputDeviceName=\"Two\" audioDeviceBufferSize=\"99999999999999999\" audioDeviceRate=\"-1e300\"/>", "Two" },
        { "<NOTDEVICESETUP/>", "Eight" },
        // Not XML at all counts as no saved setup: the device manager then opens nothing by itself.
        { "garbage", nullptr },
    };

    for (const auto& [setup, expectedDevice] : cases)
    {
        SCOPED_TRACE (setup);
        // Deleting the file first keeps the setup and graph saved by the previous case's host out
        // of this one.
        settingsFile.getFile().deleteFile();
        reopenSettings();
        settings->setValue ("audioSetup", setup);
        auto host = makeHost (settings.get(), defaultDevices(), nullptr);
        auto* device = host->getDeviceManager().getCurrentAudioDevice();
        // juce::String turns a null pointer into an empty string, so the case without a device
        // compares empty with empty.
        EXPECT_EQ (device != nullptr ? device->getName() : juce::String(), juce::String (expectedDevice));
        ASSERT_EQ (host->getNumInstances(), 1);
        if (device != nullptr)
            expectWorkingHost (*host);
    }
}
