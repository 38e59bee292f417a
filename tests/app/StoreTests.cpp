// The settings file's instance graph and older formats read on their own, without a host or a device:
// damaged files give what can be read and nothing else.

#include "HostTestSupport.h"
#include "QMInstanceGraphStore.h"

#include <climits>
#include <string>

using namespace qmtest;

namespace
{
using NodeType = QMInstanceGraphStore::NodeType;

// Builds a state of one byte, a four-byte float and a four-byte integer, in JUCE's own text form:
// the size, a dot, then the data. These nine bytes are the "s9" in the expected descriptions.
juce::String stateText (int model)
{
    juce::MemoryOutputStream out;
    out.writeByte (0);
    out.writeFloat (1.0f);
    out.writeInt (model);
    return out.getMemoryBlock().toBase64Encoding();
}

// One line per node ("in 1", "out 2", "inst 3 m1 i4 o5 s9": model, channels, state bytes), then the
// connections ("1.0>3.0"); "none" when no graph was found.
juce::String describe (const std::optional<QMInstanceGraphStore::Graph>& graph)
{
    // Keeps "no graph" apart from a graph without nodes, which gives an empty text.
    if (! graph.has_value())
        return "none";

    juce::StringArray parts;
    for (const auto& node : graph->nodes)
    {
        const auto uid = juce::String (node.uid);
        switch (node.type)
        {
            case NodeType::audioInput:
                parts.add ("in " + uid);
                break;
            case NodeType::audioOutput:
                parts.add ("out " + uid);
                break;
            case NodeType::other:
                parts.add ("other " + uid);
                break;
            // The model is shown as the number kept in the file, so the text can be compared with
            // the model attribute in the XML.
            case NodeType::instance:
                parts.add ("inst " + uid + " m" + juce::String (pse::toStoredModel (node.model)) + " i" + juce::String (node.inputChannel)
                           + " o" + juce::String (node.outputChannel) + " s" + juce::String ((int) node.state.getSize()));
                break;
        }
    }
    for (const auto& c : graph->connections)
        parts.add (juce::String (c.source.nodeID.uid) + "." + juce::String (c.source.channelIndex) + ">"
                   + juce::String (c.destination.nodeID.uid) + "." + juce::String (c.destination.channelIndex));
    return parts.joinIntoString (", ");
}

// Older entries carry neither uid nor model, so a line has just the channels and the state's size,
// such as "i12 o-3 s0".
juce::String describe (const std::vector<QMInstanceGraphStore::LegacyInstance>& list)
{
    juce::StringArray parts;
    for (const auto& entry : list)
        parts.add ("i" + juce::String (entry.inputChannel) + " o" + juce::String (entry.outputChannel) + " s" + juce::String ((int) entry.state.getSize()));
    return parts.joinIntoString (", ");
}

// The order of the members matters: the settings need the temporary file's path, and the store is
// given the address of the settings.
struct StoreTest : ::testing::Test
{
    juce::TemporaryFile file { ".settings" };
    QMSettingsFile settings { file.getFile(), settingsOptions() };
    QMInstanceGraphStore store { &settings };
};
} // namespace

TEST_F (StoreTest, MalformedInstanceGraphsGiveWhatCanBeRead)
{
    // Two sound nodes put beside damaged ones, to show that a bad neighbour does not stop them
    // from being read.
    const auto io = juce::String ("<FILTER uid=\"1\" type=\"audioInput\"/><FILTER uid=\"2\" type=\"audioOutput\"/>");
    const auto graph = [] (const juce::String& body)
    { return "<FILTERGRAPH version=\"2\">" + body + "</FILTERGRAPH>"; };
    // Attributes left out of the text are read as 0, which is why "uid=\"3\"" alone gives model 0
    // and channels 0.
    const auto inst = [] (const juce::String& attributes, const juce::String& state)
    { return "<FILTER type=\"quillMAR\" " + attributes + "><STATE>" + state + "</STATE></FILTER>"; };

    // Label, stored text, expected description. Among the odd uids, a missing one reads as 0 and
    // is dropped like 0 and -7, while " +9xyz" reads as 9 and the overlong number saturates at
    // 2147483647. An undecodable state costs just the state: the instance stays, with s0. A
    // connection needs positive uids and channels from 0 to 4095, so 4096 is refused; a uid
    // without a node, such as 99, is kept, and the missing dstChannel reads as 0.
    const std::tuple<const char*, juce::String, const char*> cases[] = {
        { "empty text", "", "none" },
        { "not XML", "<FILTERGRAPH><FILTER", "none" },
        { "foreign root", "<SOMETHING><FILTER uid=\"1\" type=\"audioInput\"/></SOMETHING>", "none" },
        { "older list", "<QuillmarInstances><Instance input=\"1\"/></QuillmarInstances>", "none" },
        { "no children", graph (""), "" },
        { "no version, other children", "<FILTERGRAPH><NOTE/>" + io + "</FILTERGRAPH>", "in 1, out 2" },
        { "unknown, empty and missing types", graph (io + "<FILTER uid=\"3\" type=\"reverb\"/><FILTER uid=\"4\" type=\"\"/><FILTER uid=\"5\"/>"), "in 1, out 2" },
        { "unusable and odd uids",
          graph ("<FILTER type=\"audioInput\"/><FILTER uid=\"0\" type=\"audioInput\"/><FILTER uid=\"-7\" type=\"audioOutput\"/>"
                 "<FILTER uid=\" +9xyz\" type=\"audioOutput\"/><FILTER uid=\"99999999999999999999\" type=\"audioInput\"/>"),
          "out 9, in 2147483647" },
        { "instance without attributes or state", graph ("<FILTER uid=\"3\" type=\"quillMAR\"/>"), "inst 3 m0 i0 o0 s0" },
        { "channels kept as written, saturated", graph (inst ("uid=\"3\" model=\"1\" input=\"-99999999999999\" output=\"99999999999999999999\"", stateText (1))), "inst 3 m1 i-2147483648 o2147483647 s9" },
        { "undecodable states",
          graph (inst ("uid=\"3\"", "@@not base64@@") + inst ("uid=\"4\"", "999999999999.AAAA") + inst ("uid=\"5\"", "-4.AAAA")
                 + inst ("uid=\"6\"", ".AAAA") + inst ("uid=\"7\"", "")),
          "inst 3 m0 i0 o0 s0, inst 4 m0 i0 o0 s0, inst 5 m0 i0 o0 s0, inst 6 m0 i0 o0 s0, inst 7 m0 i0 o0 s0" },
        { "duplicate uids are the host's to drop", graph (inst ("uid=\"5\" input=\"1\"", stateText (0)) + inst ("uid=\"5\" input=\"2\"", stateText (0))), "inst 5 m0 i1 o0 s9, inst 5 m0 i2 o0 s9" },
        { "bad connections",
          graph (io
                 + "<CONNECTION srcFilter=\"1\" srcChannel=\"0\" dstFilter=\"3\" dstChannel=\"0\"/>"
                   "<CONNECTION srcFilter=\"0\" srcChannel=\"0\" dstFilter=\"3\" dstChannel=\"0\"/>"
                   "<CONNECTION srcFilter=\"-1\" srcChannel=\"0\" dstFilter=\"3\" dstChannel=\"0\"/>"
                   "<CONNECTION srcFilter=\"1\" srcChannel=\"-5\" dstFilter=\"3\" dstChannel=\"0\"/>"
                   "<CONNECTION srcFilter=\"1\" srcChannel=\"0\" dstFilter=\"3\" dstChannel=\"4096\"/>"
                   "<CONNECTION srcFilter=\"3\" srcChannel=\"4095\" dstFilter=\"2\" dstChannel=\"99999999999\"/>"
                   "<CONNECTION/>"
                   "<CONNECTION srcFilter=\"99\" srcChannel=\"4095\" dstFilter=\"2\"/>"),
          "in 1, out 2, 1.0>3.0, 99.4095>2.0" },
    };

    // Has to come before the loop, which leaves a value under this key.
    EXPECT_EQ (describe (store.loadGraph()), "none"); // no "instanceGraph" at all

    // One store reads all the rows, so loadGraph must look at the settings on each call; a
    // remembered result would fail the second row.
    for (const auto& [name, text, expected] : cases)
    {
        settings.setValue ("instanceGraph", text);
        EXPECT_EQ (describe (store.loadGraph()), juce::String (expected)) << name;
    }
}

TEST_F (StoreTest, MalformedOlderFormatsGiveWhatCanBeRead)
{
    // The root element tells the formats apart: this loader finds nothing in a FILTERGRAPH, as
    // loadGraph finds nothing in a QuillmarInstances. In the last row the foreign child is
    // skipped, a bare Instance still counts as an entry, "x" reads as channel 0, -3 is kept as
    // written and the overlong output saturates.
    const std::tuple<const char*, juce::String, const char*> lists[] = {
        { "missing", {}, "" },
        { "not XML", "<QuillmarInstances><Instance", "" },
        { "current format", "<FILTERGRAPH/>", "" },
        { "empty list", "<QuillmarInstances/>", "" },
        { "bare entries, other children",
          "<QuillmarInstances><Instance/><Other input=\"3\"/><Instance state=\"garbage!\" input=\"12\" output=\"-3\"/>"
          "<Instance state=\""
              + stateText (0) + "\" input=\"x\" output=\"99999999999\"/></QuillmarInstances>",
          "i0 o0 s0, i12 o-3 s0, i0 o2147483647 s9" },
    };
    for (const auto& [name, text, expected] : lists)
    {
        settings.setValue ("instanceGraph", text);
        EXPECT_EQ (describe (store.loadLegacyInstances()), juce::String (expected)) << name;
    }

    // The number before the dot claims a size. "17.@@@@" claims 17 bytes without a valid character
    // to fill them, and "99999999999.AA" claims far more than follows; both must give an empty
    // block, not one of zeros.
    const std::pair<juce::String, int> states[] = {
        { {}, 0 },
        { "17.@@@@", 0 },
        { "garbage", 0 },
        { "99999999999.AA", 0 },
        { stateText (1), 9 },
    };
    // The single state of the older format has a key of its own, so the graph text plays no part
    // here.
    for (const auto& [text, expectedSize] : states)
    {
        settings.setValue ("filterState", text);
        EXPECT_EQ ((int) store.loadLegacyState().getSize(), expectedSize) << '"' << text << '"';
    }
}

TEST_F (StoreTest, SavedDescriptionReadsBackAndWithoutAFileNothingHappens)
{
    juce::AudioDeviceManager deviceManager; // never opened: no setup to save

    juce::MemoryBlock state;
    // The length is passed because the literal contains zero bytes; measured as a C string it
    // would end after the first byte.
    state.append ("\x01\x00\x00\x80\x3f\x01\x00\x00\x00", 9);

    QMInstanceGraphStore::Graph graph;
    graph.nodes.push_back ({ 1, NodeType::audioInput });
    graph.nodes.push_back ({ 2, NodeType::audioOutput });
    // Instances 4 and 8 differ in model and channels, so values that save or load swapped between
    // nodes would show in the description.
    graph.nodes.push_back ({ 4, NodeType::instance, pse::QMModelKind::lite, true, 6, 7, state });
    graph.nodes.push_back ({ 5, NodeType::other });
    graph.nodes.push_back ({ 8, NodeType::instance, pse::QMModelKind::full, false, 0, 0, state });
    graph.connections.push_back ({ { juce::AudioProcessorGraph::NodeID { 1 }, 3 }, { juce::AudioProcessorGraph::NodeID { 4 }, 0 } });
    store.save (deviceManager, graph);

    // The key is written with an empty text rather than left out; a missing key would return
    // "absent".
    EXPECT_EQ (settings.getValue ("audioSetup", "absent"), "");
    EXPECT_FALSE (settings.needsToBeSaved()); // written at once
    // A second settings object reads the file from disk, so what follows checks what was written
    // and not the values still held in memory.
    QMSettingsFile reread (file.getFile(), settingsOptions());
    QMInstanceGraphStore rereadStore (&reread);
    // Node 5 is in the file but not in this list, since the loader drops nodes whose type it does
    // not know.
    EXPECT_EQ (describe (rereadStore.loadGraph()), "in 1, out 2, inst 4 m1 i6 o7 s9, inst 8 m0 i0 o0 s9, 1.3>4.0");
    // Takes the text from the uid up to the end of the tag. That nothing but the slash follows
    // shows that the node was written with no attribute after its uid.
    EXPECT_EQ (reread.getValue ("instanceGraph").fromFirstOccurrenceOf ("uid=\"5\"", true, false).upToFirstOccurrenceOf (">", false, false), "uid=\"5\"/");

    // A store without settings must accept every call: saving does nothing and the three loaders
    // return empty results.
    QMInstanceGraphStore detached (nullptr);
    detached.save (deviceManager, graph);
    EXPECT_EQ (describe (detached.loadGraph()), "none");
    EXPECT_TRUE (detached.loadLegacyInstances().empty());
    EXPECT_EQ (detached.loadLegacyState().getSize(), 0u);
}

TEST (IntegerAttributes, ReadLikeAtoiButSaturate)
{
    // Leading white space and one sign are accepted, then digits up to the first other character,
    // so "0x1F" stops after its 0 and "- 5" has no digit at all. Saturation depends on the value,
    // not on the length: the long row of zeros still gives 7.
    const std::pair<const char*, int> cases[] = {
        { "42", 42 },
        { "  \t\n-17", -17 },
        { "+8", 8 },
        { "12abc", 12 },
        { "3.9", 3 },
        { "abc", 0 },
        { "", 0 },
        { "-", 0 },
        { "- 5", 0 },
        { "0x1F", 0 },
        { "2147483647", INT_MAX },
        { "2147483648", INT_MAX },
        { "-2147483648", INT_MIN },
        { "-2147483649", INT_MIN },
        { "99999999999999999999999999999999", INT_MAX },
        { "-99999999999999999999999999999999", INT_MIN },
        { "00000000000000000000000000000007", 7 },
    };

    for (const auto& [text, expected] : cases)
        EXPECT_EQ (QMSettingsFile::parseInteger (text), expected) << '"' << text << '"';

    // A missing attribute and one that holds "0" give the same result, so a caller that must tell
    // them apart has to ask for the attribute itself.
    juce::XmlElement e ("X");
    e.setAttribute ("a", "5");
    EXPECT_EQ (QMInstanceGraphStore::readIntAttribute (e, "a"), 5);
    EXPECT_EQ (QMInstanceGraphStore::readIntAttribute (e, "missing"), 0);
}
