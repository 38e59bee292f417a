// The main window, its content, the instance rows and the device settings panel, driven through their
// components on test devices. Runs under an X server (the window goes on the desktop).

#include "HostTestSupport.h"
#include "QMAudioProcessorEditor.h"
#include "QMAudioSettings.h"
#include "QMEditor.h"
#include "QMInstanceRow.h"
#include "QMLocalisation.h"
#include "QMPalette.h"
#include "QMStandaloneWindow.h"

#include <array>

using namespace qmtest;

namespace
{
/** Answers every message box at once with the given button and counts the boxes. */
struct AutoAnswer
{
    // The result handed back: 0 is the confirming button, 1 is "Cancel".
    int button = 0;
    int shown = 0;
    juce::String lastTitle;

    QMMessageBoxLauncher launcher()
    {
        // The launcher refers to this object, so it may be called only while the object exists.
        return [this] (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
        {
            ++shown;
            lastTitle = options.getTitle();
            // Runs before the launcher returns, so whatever the answer sets off is done when the
            // call that opened the box comes back.
            callback (button);
        };
    }
};

/** Holds every message box open until the test answers it. */
struct HeldBox
{
    // Stays callable after the content or window that opened the box has gone, which is what some
    // tests try.
    std::function<void (int)> pending;
    int shown = 0;

    QMMessageBoxLauncher launcher()
    {
        return [this] (const juce::MessageBoxOptions&, std::function<void (int)> callback)
        {
            ++shown;
            // Holds one callback: a second box would replace the first one's, so a test answers a
            // box before it opens the next.
            pending = std::move (callback);
        };
    }
};

// Null if the list has no component for the row at the moment or the component is of another
// class.
QMInstanceRow* rowComponent (QMStandaloneContent& content, int row)
{
    return dynamic_cast<QMInstanceRow*> (content.getInstanceList().getComponentForRowNumber (row));
}

/** A row on its own, polling the host's processors as the list's rows do. */
QMInstanceRow::ProcessorLookup processorsOf (QMStandaloneHost& host)
{
    // Asks the host on each call instead of keeping a pointer, so a row does not hold on to the
    // processor of a removed instance.
    return [&host] (int r)
    { return host.getInstanceProcessor (r); };
}

class WindowTest : public HostTest
{
protected:
    // Adds instances until there are count of them, each with its own index as input and output
    // channel. With a count of 2, instance 1 is on channel 1, shown as "Out 2". Instances the host
    // already has are counted, not replaced.
    std::unique_ptr<QMStandaloneHost> hostWithInstances (int count)
    {
        auto host = makeHost (settings.get());
        while (host->getNumInstances() < count)
            host->addInstance (host->getNumInstances(), host->getNumInstances(), nullptr, pse::QMModelKind::full);
        return host;
    }
};
} // namespace

//==============================================================================
TEST_F (WindowTest, ContentAndRowLayouts)
{
    auto host = hostWithInstances (1);
    QMStandaloneContent content (*host, false);

    EXPECT_EQ (content.getBounds(), juce::Rectangle<int> (0, 0, 550, 420));
    // The list leaves 42 of the 420 pixels for the buttons, which are 28 high with 7 above and
    // below. The remove button ends at 102, 8 short of the list's edge.
    EXPECT_EQ (content.getInstanceList().getBounds(), juce::Rectangle<int> (0, 0, 110, 378));
    EXPECT_EQ (content.getAddButton().getBounds(), juce::Rectangle<int> (38, 385, 28, 28));
    EXPECT_EQ (content.getRemoveButton().getBounds(), juce::Rectangle<int> (74, 385, 28, 28));
    ASSERT_NE (content.getEditor(), nullptr);
    // Relative to the editor's own parent: beside the list's 110 pixels, 10 + 420 + 10 fill the
    // content's width of 550.
    EXPECT_EQ (content.getEditor()->getBounds(), juce::Rectangle<int> (10, 10, 420, 380));
    EXPECT_EQ (content.getInstanceList().getRowHeight(), 100);
    EXPECT_EQ (content.getInstanceList().findColour (juce::ListBox::backgroundColourId), juce::Colour (0xff13191e));

    QMInstanceRow row (processorsOf (*host));
    row.setSize (110, 100);
    EXPECT_EQ (row.getInputChooser().getBounds(), juce::Rectangle<int> (22, 26, 84, 28));
    // Each meter touches the bottom of its chooser: 26 + 28 = 54 here and 64 + 25 = 89 for the
    // output.
    EXPECT_EQ (row.getInputMeterArea(), juce::Rectangle<int> (22, 54, 84, 2));
    EXPECT_EQ (row.getOutputChooser().getBounds(), juce::Rectangle<int> (22, 64, 84, 25));
    EXPECT_EQ (row.getOutputMeterArea(), juce::Rectangle<int> (22, 89, 84, 2));

    // Degenerate sizes never give negative extents.
    row.setSize (5, 10);
    EXPECT_GE (row.getInputChooser().getWidth(), 0);
    EXPECT_GE (row.getOutputMeterArea().getHeight(), 0);
}

TEST_F (WindowTest, SettingsPanelRowsFollowTheDeviceTypes)
{
    struct Case
    {
        const char* what;
        bool twoTypes, separate;
        std::vector<int> rowTops; // type, input, output, rate, size; -1 = hidden
        int errorTop;
    };
    // A hidden row gives up its place and those after it move up. Rows are 46 apart (34 high, 12
    // between) from 18 down, and the error line takes the next place: 18 + 5 * 46 = 248 when all
    // five show, 156 when three do.
    const Case cases[] = {
        { "two types, separate devices", true, true, { 18, 64, 110, 156, 202 }, 248 },
        { "one type, separate devices", false, true, { -1, 18, 64, 110, 156 }, 202 },
        { "one type, one device for both", false, false, { -1, -1, 18, 64, 110 }, 156 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::AudioDeviceManager dm;
        dm.addAudioDeviceType (std::make_unique<TestAudioDeviceType> (defaultDevices(), "Test", c.separate));
        if (c.twoTypes)
            dm.addAudioDeviceType (std::make_unique<TestAudioDeviceType> (defaultDevices(), "Other"));
        // Names the type outright, so the panel does not depend on which one the manager would
        // pick.
        dm.setCurrentAudioDeviceType ("Test", true);

        QMAudioSettings panel (dm);
        EXPECT_EQ (panel.getBounds(), juce::Rectangle<int> (0, 0, 480, 358));
        // Must be in the order of rowTops, as both are read with the same index.
        juce::ComboBox* boxes[] = { &panel.getDeviceTypeBox(), &panel.getInputDeviceBox(), &panel.getOutputDeviceBox(), &panel.getSampleRateBox(), &panel.getBufferSizeBox() };

        for (int i = 0; i < 5; ++i)
        {
            EXPECT_EQ (boxes[i]->isVisible(), c.rowTops[(size_t) i] >= 0) << "row " << i;
            if (c.rowTops[(size_t) i] >= 0)
            {
                EXPECT_EQ (boxes[i]->getBounds(), juce::Rectangle<int> (154, c.rowTops[(size_t) i], 302, 34)) << "row " << i;
            }
        }

        // The error line spans label and box columns: 24 + 432 = 456 is also the right edge of the
        // boxes, 154 + 302.
        EXPECT_EQ (panel.getErrorLabel().getBounds(), juce::Rectangle<int> (24, c.errorTop, 432, 34));
        EXPECT_EQ (panel.getCloseButton().getBounds(), juce::Rectangle<int> (206, 312, 68, 28));
        // With one device for both directions the input row is gone, and "Output Device" would
        // mislead.
        EXPECT_EQ (panel.getOutputDeviceLabel().getText(), c.separate ? "Output Device" : "Device");
    }
}

#if JUCE_LINUX
TEST (SettingsPanelOnLinux, OffersAlsaAndJack)
{
    juce::AudioDeviceManager dm;
    dm.getAvailableDeviceTypes(); // creates the platform's types
    QMAudioSettings panel (dm);

    juce::StringArray types;
    // Looks for the two names alone, so other types and their order do not matter.
    for (int i = 0; i < panel.getDeviceTypeBox().getNumItems(); ++i)
        types.add (panel.getDeviceTypeBox().getItemText (i));

    EXPECT_TRUE (types.contains ("ALSA")) << types.joinIntoString (", ");
    EXPECT_TRUE (types.contains ("JACK")) << types.joinIntoString (", ");
    EXPECT_TRUE (panel.getDeviceTypeBox().isVisible());
}
#endif

TEST_F (WindowTest, SettingsPanelOffersOnlyCandidateRatesAndSmallBuffers)
{
    auto devices = defaultDevices();
    // The device offers more than the panel should: 22050 and 192000 have to be missing from its
    // rates, 1024 and 2048 from its buffer sizes.
    devices[0].sampleRates = { 22050.0, 44100.0, 48000.0, 192000.0 };
    devices[0].bufferSizes = { 32, 64, 128, 256, 512, 1024, 2048 };

    juce::AudioDeviceManager dm;
    dm.addAudioDeviceType (std::make_unique<TestAudioDeviceType> (devices));
    dm.setCurrentAudioDeviceType ("Test", true);
    auto setup = dm.getAudioDeviceSetup();
    setup.inputDeviceName = setup.outputDeviceName = "Eight";
    setup.sampleRate = 44100.0;
    setup.bufferSize = 128;
    ASSERT_EQ (dm.setAudioDeviceSetup (setup, true), "");

    QMAudioSettings panel (dm);
    auto& rates = panel.getSampleRateBox();
    ASSERT_EQ (rates.getNumItems(), 2);
    EXPECT_EQ (rates.getItemText (0), "44.1 kHz");
    EXPECT_EQ (rates.getItemText (1), "48.0 kHz");
    EXPECT_EQ (rates.getText(), "44.1 kHz");

    auto& sizes = panel.getBufferSizeBox();
    EXPECT_EQ (panel.getBufferSizes(), (juce::Array<int> { 32, 64, 128, 256, 512 }));
    // 128 samples at 44.1 kHz last 128 / 44100 s, or 2.90 ms. The text goes through
    // CharPointer_UTF8 because the bullet is not ASCII, which juce::String expects of a plain
    // literal.
    EXPECT_EQ (sizes.getText(), juce::String (juce::CharPointer_UTF8 ("128 samples  \xe2\x80\xa2  2.90 ms")));
    EXPECT_EQ (QMAudioSettings::sizeItemText (64, 48000.0), juce::String (juce::CharPointer_UTF8 ("64 samples  \xe2\x80\xa2  1.33 ms")));

    // Choosing a rate applies it at once; the panel then shows the new setup.
    rates.setSelectedItemIndex (1, juce::sendNotificationSync);
    EXPECT_EQ (dm.getAudioDeviceSetup().sampleRate, 48000.0);
    EXPECT_EQ (rates.getText(), "48.0 kHz");
    // The size is still 128, but at 48 kHz it lasts 2.67 ms, so a new rate must also refill the
    // size chooser.
    EXPECT_EQ (sizes.getText(), juce::String (juce::CharPointer_UTF8 ("128 samples  \xe2\x80\xa2  2.67 ms")));

    // Without a device both choosers are empty.
    dm.closeAudioDevice();
    // Called directly, so the check need not wait for the manager's change message.
    panel.refresh();
    EXPECT_EQ (rates.getNumItems(), 0);
    EXPECT_EQ (sizes.getNumItems(), 0);
}

TEST_F (WindowTest, SettingsPanelShowsTheDeviceManagersError)
{
    auto devices = defaultDevices();
    devices[1].openableInputs = 0; // "Two" refuses every input channel
    juce::AudioDeviceManager dm;
    dm.addAudioDeviceType (std::make_unique<TestAudioDeviceType> (devices));
    // Starts on a device that works, so the error below can come from nothing but the switch.
    ASSERT_EQ (dm.initialise (2, 2, nullptr, false, "Eight"), "");

    QMAudioSettings panel (dm);
    auto& outputs = panel.getOutputDeviceBox();
    // Item ids are the device's index plus one, so id 2 is devices[1]. The position in the box is
    // looked up from the id, as the two need not agree.
    outputs.setSelectedItemIndex (outputs.indexOfItemId (2), juce::sendNotificationSync);
    // This wording comes from TestAudioDevice::open and must reach the label by way of the device
    // manager.
    EXPECT_TRUE (panel.getErrorLabel().getText().contains ("cannot be opened")) << panel.getErrorLabel().getText();
    EXPECT_EQ (panel.getErrorLabel().findColour (juce::Label::textColourId), juce::Colour (0xfffa8072));

    // Going back to a working device has to clear the old error. Both names change together
    // because this type uses one device for both directions.
    outputs.setSelectedItemIndex (outputs.indexOfItemId (1), juce::sendNotificationSync);
    EXPECT_EQ (panel.getErrorLabel().getText(), "");
    EXPECT_EQ (dm.getAudioDeviceSetup().outputDeviceName, "Eight");
    EXPECT_EQ (dm.getAudioDeviceSetup().inputDeviceName, "Eight");
}

TEST_F (WindowTest, SettingsPanelSaysWhatToDoWithoutADevice)
{
    auto refusing = defaultDevices();
    for (auto& d : refusing)
        d.openableInputs = 0; // taken: every device refuses to open its inputs

    struct Case
    {
        const char* what;
        std::vector<TestDeviceSpec> devices;
        bool twoTypes;
        qm::TranslationTable table;
        const char* message; // the start of the error line; empty: the line is empty
        bool nothingChosen = false; // a first start: no saved set-up, no channels needed, nothing opened
        bool savedChoice = false; // a start with "Eight" chosen in the saved set-up
    };
    // No device is open in any row but the first, and the text depends on why: opening failed,
    // another type may have one, there is none, or none was chosen. The first row checks that an
    // open device leaves the line empty.
    const Case cases[] = {
        { "a device is open", defaultDevices(), false, qm::TranslationTable::none, "" },
        { "the devices cannot be opened", refusing, false, qm::TranslationTable::none, "The audio device could not be opened.", false, true },
        { "no device of this type, another type", {}, true, qm::TranslationTable::none, "No audio device of this type was found. Choose another device type" },
        { "no device at all", {}, false, qm::TranslationTable::none, "No audio device was found." },
        { "no device at all, in Japanese", {}, false, qm::TranslationTable::japanese, "オーディオデバイスが見つかりません" },
        { "nothing chosen yet", defaultDevices(), false, qm::TranslationTable::none, "Choose an audio device", true },
        { "nothing chosen yet, in Korean", defaultDevices(), false, qm::TranslationTable::korean, "오디오 장치를 선택하세요", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The table applies to the whole process, so it is installed before the panel asks for its
        // texts, and taken out after the loop so that later tests see English.
        qm::installTranslationTable (c.table);
        juce::AudioDeviceManager dm;
        dm.addAudioDeviceType (std::make_unique<TestAudioDeviceType> (c.devices));
        if (c.twoTypes)
            dm.addAudioDeviceType (std::make_unique<TestAudioDeviceType> (defaultDevices(), "Other"));
        if (c.nothingChosen)
        {
            dm.initialise (0, 0, nullptr, false);
        }
        else if (c.savedChoice)
        {
            // The saved name is what sets this case apart from a first start: a choice that failed
            // gets "could not be opened" instead of "Choose an audio device".
            const auto saved = juce::parseXML ("<DEVICESETUP deviceType=\"Test\" audioOutputDeviceName=\"Eight\" audioInputDeviceName=\"Eight\"/>");
            dm.initialise (2, 2, saved.get(), false);
        }
        else
        {
            dm.initialise (2, 2, nullptr, false, c.devices.empty() ? juce::String() : juce::String ("Eight"));
            // With two types the manager may have settled on "Other", which has devices; this goes
            // back to the type under test.
            dm.setCurrentAudioDeviceType ("Test", true);
        }
        // Checks the set-up itself: a device must be open exactly when the row expects no message.
        ASSERT_EQ (dm.getCurrentAudioDevice() != nullptr, juce::String (c.message).isEmpty());

        QMAudioSettings panel (dm);
        const auto text = panel.getErrorLabel().getText();
        // The table's texts are UTF-8 and partly Japanese or Korean, so they need an explicit
        // conversion.
        const auto expected = juce::String::fromUTF8 (c.message);
        EXPECT_TRUE (expected.isEmpty() ? text.isEmpty() : text.startsWith (expected)) << text;
        // The label stays visible even when it is empty; its text alone shows whether there is an
        // error.
        EXPECT_TRUE (panel.getErrorLabel().isVisible());
    }
    qm::installTranslationTable (qm::TranslationTable::none);
}

//==============================================================================
TEST_F (WindowTest, RemovingTheLastInstanceEmptiesTheWindowAndAddingSelectsTheNewOne)
{
    auto host = hostWithInstances (1);
    QMStandaloneContent content (*host, false);
    AutoAnswer answer;
    content.launchMessageBox = answer.launcher();

    // AutoAnswer replies within this call, so the removal is complete on the next line. The title
    // counts instances from 1, unlike the row.
    content.confirmRemove (0);
    EXPECT_EQ (answer.lastTitle, "Remove Instance #1?");
    EXPECT_EQ (host->getNumInstances(), 0);
    EXPECT_EQ (content.getInstanceList().getNumSelectedRows(), 0);
    // An editor refers to its processor, so it may not outlive the removed instance.
    EXPECT_EQ (content.getEditor(), nullptr);
    EXPECT_FALSE (content.getRemoveButton().isEnabled());

    // Result 2 of the add menu stands for the lite model. This also checks that an emptied window
    // can be filled again.
    content.handleAddMenuResult (2);
    ASSERT_EQ (host->getNumInstances(), 1);
    EXPECT_EQ (host->getInstanceProcessor (0)->getCurrentModel(), pse::QMModelKind::lite);
    EXPECT_EQ (content.getInstanceList().getSelectedRow(), 0);
    EXPECT_NE (content.getEditor(), nullptr);
    EXPECT_TRUE (content.getRemoveButton().isEnabled());
}

TEST_F (WindowTest, RemovalSelectsTheRowThatTookItsPlaceOrTheNewLastRow)
{
    auto host = hostWithInstances (3);
    QMStandaloneContent content (*host, false);
    AutoAnswer answer;
    content.launchMessageBox = answer.launcher();
    // Kept to recognise the instance later: once row 1 is removed, it moves from index 2 to index
    // 1.
    auto* third = host->getInstanceProcessor (2);

    content.selectInstance (1);
    content.confirmRemove (1);
    ASSERT_EQ (host->getNumInstances(), 2);
    EXPECT_EQ (content.getInstanceList().getSelectedRow(), 1);
    EXPECT_EQ (content.getEditorRow(), 1);
    ASSERT_NE (content.getEditor(), nullptr);
    // The selected row is 1 before and after, so the number cannot show a stale editor; the
    // processor behind it can.
    EXPECT_EQ (&content.getEditor()->processor, third);

    // Row 1 is the last one now, so nothing moves into its place and the selection has to step
    // back to 0.
    content.confirmRemove (1);
    EXPECT_EQ (host->getNumInstances(), 1);
    EXPECT_EQ (content.getInstanceList().getSelectedRow(), 0);

    // "Cancel" and invalid rows remove nothing.
    answer.button = 1;
    content.confirmRemove (0);
    content.confirmRemove (5);
    EXPECT_EQ (host->getNumInstances(), 1);
}

TEST_F (WindowTest, ConfirmationsOpenOnceAndSurviveTheirTargetGoing)
{
    auto host = hostWithInstances (2);
    auto content = std::make_unique<QMStandaloneContent> (*host, false);
    HeldBox box;
    content->launchMessageBox = box.launcher();

    content->confirmRemove (1);
    // Asks about another row while the first box is open; it is ignored, so one box can be
    // answered and not two.
    content->confirmRemove (0);
    EXPECT_EQ (box.shown, 1);

    // The instance went away while the box was open: "Remove" does nothing.
    host->removeInstance (1);
    // The box was about row 1, which no longer exists. The instance that is left must not be
    // removed in its place.
    box.pending (0);
    EXPECT_EQ (host->getNumInstances(), 1);

    // A new box can open because answering ended the first one, even though that answer removed
    // nothing.
    content->confirmRemove (0);
    EXPECT_EQ (box.shown, 2);
    // The content goes while its box is open, so the callback has to notice that and leave the
    // host alone.
    content.reset();
    box.pending (0);
    EXPECT_EQ (host->getNumInstances(), 1);
}

TEST_F (WindowTest, AddingWithoutAnOpenDeviceUsesTheFirstChannels)
{
    auto host = makeHost (settings.get(), defaultDevices(), nullptr);
    ASSERT_EQ (host->getDeviceManager().getCurrentAudioDevice(), nullptr);
    QMStandaloneContent content (*host, false);

    content.handleAddMenuResult (1);
    // The new instance is taken to be the last, whatever number the host started with.
    const auto last = host->getNumInstances() - 1;
    ASSERT_GE (last, 0);
    EXPECT_EQ (host->getInstance (last)->inputChannel, 0);
    EXPECT_EQ (host->getInstance (last)->outputChannel, 0);
    EXPECT_EQ (content.getInstanceList().getSelectedRow(), last);

    auto* row = rowComponent (content, last);
    ASSERT_NE (row, nullptr);
    // Without a device there are no channel names to offer and nothing is selected, though the
    // instance itself holds channel 0.
    EXPECT_EQ (row->getInputChooser().getNumItems(), 0);
    EXPECT_EQ (row->getOutputChooser().getNumItems(), 0);
    EXPECT_EQ (row->getInputChooser().getSelectedId(), 0);
}

TEST_F (WindowTest, ChangingARowsChannelSelectsItsInstanceFirst)
{
    auto host = hostWithInstances (2);
    QMStandaloneContent content (*host, false);
    ASSERT_EQ (content.getInstanceList().getSelectedRow(), 0);

    auto* row = rowComponent (content, 1);
    ASSERT_NE (row, nullptr);
    EXPECT_EQ (row->getOutputChooser().getText(), "Out 2");

    // The editor of the instance appears while its channels are still the old ones.
    int outputWhenItsEditorCameUp = -1;
    // Reads the host at the moment the editor changes. A 1 shows that the instance was selected
    // before its channel was changed; 5 would mean the reverse order, and -1 that its editor never
    // came up.
    content.onEditorChanged = [&]
    {
        if (content.getEditorRow() == 1)
            outputWhenItsEditorCameUp = host->getInstance (1)->outputChannel;
    };
    // Item ids are the channel plus one: id 6 is channel 5, named "Out 6".
    row->getOutputChooser().setSelectedId (6, juce::sendNotificationSync);

    EXPECT_EQ (outputWhenItsEditorCameUp, 1);
    EXPECT_EQ (content.getInstanceList().getSelectedRow(), 1);
    EXPECT_EQ (host->getInstance (1)->outputChannel, 5);
    EXPECT_EQ (host->getInstance (1)->inputChannel, 1);

    // The host's change message refreshes the row with the new channel.
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { auto* r = rowComponent (content, 1);
                                      // The component is looked up again in each round, since the
                                      // list may replace it when it refreshes.
                                      return r != nullptr && r->getOutputChooser().getText() == "Out 6"; }));
}

TEST_F (WindowTest, ARowShowsWhatItIsHandedAndOnlyReportsChoices)
{
    auto host = hostWithInstances (1);
    QMInstanceRow row (processorsOf (*host));

    QMInstanceRow::Data data;
    data.row = 0;
    data.hasInstance = true;
    data.inputNames = { "A", "", "C" }; // an unnamed channel is not offered
    data.outputNames = { "X", "Y" };
    data.inputChannel = 2;
    data.outputChannel = 1;

    std::vector<std::array<int, 3>> chosen;
    row.onChannelsChosen = [&] (int r, int in, int out)
    { chosen.push_back ({ r, in, out }); };
    row.show (data);
    // Two items for three channels, yet "C" still stands for channel 2: an item must be tied to
    // its channel, not to its place in the list.
    EXPECT_EQ (row.getInputChooser().getNumItems(), 2);
    EXPECT_EQ (row.getInputChooser().getText(), "C");
    EXPECT_EQ (row.getOutputChooser().getText(), "Y");
    // Filling the choosers changes their selection, which must not count as a choice; otherwise
    // each refresh would write channels back to the host.
    EXPECT_TRUE (chosen.empty()) << "refilling reported a choice";

    row.getOutputChooser().setSelectedId (1, juce::sendNotificationSync);
    ASSERT_EQ (chosen.size(), 1u);
    // Both channels are reported although one was chosen: row 0, input 2 as it was, output 0 from
    // id 1.
    EXPECT_EQ (chosen[0], (std::array<int, 3> { 0, 2, 0 }));
    // The row changed nothing itself.
    EXPECT_EQ (host->getInstance (0)->outputChannel, 0);

    // A row past the last instance selects nothing and reports nothing.
    data.row = 3;
    data.hasInstance = false;
    row.show (data);
    EXPECT_EQ (row.getInputChooser().getSelectedId(), 0);
    // An empty row should not be a stop when the user moves through the window with the keyboard.
    EXPECT_FALSE (row.getInputChooser().getWantsKeyboardFocus());
    row.getOutputChooser().setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (chosen.size(), 1u);
}

TEST_F (WindowTest, InstanceMenuBypassesAndEngages)
{
    auto host = hostWithInstances (2);
    QMStandaloneContent content (*host, false);
    auto* processor = host->getInstanceProcessor (1);

    // Result 1 switches the bypass over, so the same item bypasses and engages. Result 0 is what a
    // JUCE menu gives when it is dismissed.
    content.handleInstanceMenuResult (1, 1);
    EXPECT_TRUE (processor->isBypassed());
    content.handleInstanceMenuResult (1, 1);
    EXPECT_FALSE (processor->isBypassed());
    content.handleInstanceMenuResult (1, 0);
    EXPECT_EQ (host->getNumInstances(), 2);
}

TEST_F (WindowTest, DiagnosticModeShowsTheDiagnosticEditorForEveryInstance)
{
    auto host = hostWithInstances (2);
    // The second argument asks for the diagnostic editor. Both rows are tried because selecting
    // one replaces the editor.
    QMStandaloneContent content (*host, true);

    for (int row : { 0, 1 })
    {
        content.selectInstance (row);
        EXPECT_NE (dynamic_cast<QMAudioProcessorEditor*> (content.getEditor()), nullptr) << row;
    }
}

//==============================================================================
TEST_F (WindowTest, StatusLineOfABypassedInstance)
{
    auto host = hostWithInstances (1);
    QMInstanceRow row (processorsOf (*host));
    row.setSize (110, 100);
    row.show (QMStandaloneContent::describeRow (*host, 0, true));

    host->setInstanceBypassed (0, true);
    const auto layout = row.makeStatusLayout (83.0f);
    ASSERT_EQ (layout.getNumLines(), 1);

    // The literal is split before "100%" because a hex escape takes in all the hex digits that
    // follow: unsplit, the compiler would read \xb7100 as one character code.
    const juce::String full (juce::CharPointer_UTF8 ("Full\xc2\xb7Off\xc2\xb7"
                                                     "100%"));
    // Runs of one colour may merge: look up the colour of the run that holds each piece.
    auto colourOf = [&] (const juce::String& piece)
    {
        // A run is found by the position of the piece's first character, so it does not matter
        // where merged runs begin or end.
        const auto start = full.indexOf (piece);
        for (auto* run : layout.getLine (0).runs)
            if (run->stringRange.contains (start))
                return run->colour;
        return juce::Colour();
    };
    EXPECT_EQ (colourOf ("Full"), qm::palette::text);
    EXPECT_EQ (colourOf ("Off"), qm::palette::red);
    EXPECT_EQ (colourOf ("100%"), qm::palette::textSecondary);

    // Behind or not, a bypassed instance never shows the amber warning.
    for (int i = 0; i < 5; ++i)
        row.tick();
    EXPECT_NE (row.getStatusColour(), qm::palette::amber);
}

TEST_F (WindowTest, StatusLineIsSqueezedNotCut)
{
    auto host = hostWithInstances (1);
    QMInstanceRow row (processorsOf (*host));
    row.show (QMStandaloneContent::describeRow (*host, 0, false));

    // Wide enough to leave the line as it is, for comparison with the narrow one.
    const auto natural = row.makeStatusLayout (1000.0f);
    const auto squeezed = row.makeStatusLayout (30.0f);
    // If the text fitted into 30 pixels anyway, the checks below would prove nothing.
    ASSERT_GT (natural.getWidth(), 30.0f);
    // The extra half pixel allows for rounding in the text's width.
    EXPECT_LE (squeezed.getWidth(), 30.5f);
    ASSERT_EQ (squeezed.getNumLines(), 1);

    // Text that is cut or ends in an ellipsis has another number of glyphs, so equal counts show
    // that the whole line was narrowed.
    auto glyphs = [] (const juce::TextLayout& layout)
    {
        int n = 0;
        for (auto* run : layout.getLine (0).runs)
            n += run->glyphs.size();
        return n;
    };
    EXPECT_EQ (glyphs (squeezed), glyphs (natural));
}

TEST_F (WindowTest, DroppedFrameWarningLastsTwentyTicks)
{
    auto host = hostWithInstances (1);
    QMInstanceRow row (processorsOf (*host));
    row.show (QMStandaloneContent::describeRow (*host, 0, false));
    auto& dev = device (*host);
    auto* processor = host->getInstanceProcessor (0);

    // Many blocks at once, far faster than real time: the worker falls behind and frames are dropped.
    std::vector<std::vector<float>> input (8, std::vector<float> (64));
    juce::Random random (7);
    // Stops at the first drop. The limit of 4000 blocks, 256000 samples in all, keeps the test
    // from running on if no frame is ever dropped.
    for (int block = 0; block < 4000 && processor->getDroppedFrameCount() == 0; ++block)
    {
        // Noise between -0.25 and 0.25 on the first channel, loud enough to lift the row's input
        // level above -60 dB further down.
        for (auto& s : input[0])
            s = random.nextFloat() * 0.5f - 0.25f;
        dev.process (input);
    }
    ASSERT_GT (processor->getDroppedFrameCount(), 0u) << "no frame was dropped";

    row.tick();
    EXPECT_EQ (row.getStatusColour(), qm::palette::red);
    EXPECT_GT (row.getInputLevelDb(), -60.0f);
    // Screen readers hear what the red number shows.
    EXPECT_EQ (row.getAccessibleSummary(), "Instance #1: Full, On, 100 %, Dropping analysis frames");

    host->setInstanceBypassed (0, true); // no more drops, no behind warning
    // The tick that noticed the drop already counts, so red lasts for warningTicks - 1 more, and
    // the one after the loop ends it.
    for (int i = 0; i < QMInstanceRow::warningTicks - 1; ++i)
        row.tick();
    EXPECT_EQ (row.getStatusColour(), qm::palette::red);
    row.tick();
    EXPECT_EQ (row.getStatusColour(), qm::palette::text);
    // The spoken summary has to drop the warning together with the colour, and it now names the
    // bypass as "Off".
    EXPECT_EQ (row.getAccessibleSummary(), "Instance #1: Full, Off, 100 %");
}

TEST (InstanceRowMeters, BarColourAndLength)
{
    struct Case
    {
        float db;
        juce::uint32 colour;
        int width;
    };
    // The width is linear from -60 dB to 0 dB: -18 dB gives (60 - 18) / 60 of 100, which is 70,
    // and anything lower than -60 dB stays at 0. The colour goes by level in three steps: -6 dB
    // looks like 0 dB, and -30 dB like silence.
    const Case cases[] = { { 0.0f, 0xffff1000, 100 }, { -6.0f, 0xffff1000, 90 }, { -18.0f, 0xffc0f000, 70 }, { -30.0f, 0xff47c98f, 50 }, { -60.0f, 0xff47c98f, 0 }, { -90.0f, 0xff47c98f, 0 } };

    for (const auto& c : cases)
    {
        EXPECT_EQ (QMInstanceRow::meterColour (c.db), juce::Colour (c.colour)) << c.db;
        EXPECT_EQ (QMInstanceRow::meterFillWidth (c.db, 100), c.width) << c.db;
    }
}

//==============================================================================
TEST_F (WindowTest, WindowSizeLimitsAndPlacement)
{
    auto host = hostWithInstances (1);
    auto window = std::make_unique<QMStandaloneWindow> (qm::palette::background, *host, settings.get(), false);
    window->setVisible (true);

    EXPECT_EQ (window->getWidth(), 550);
    // The content's 420 pixels and 32 more above it.
    EXPECT_EQ (window->getHeight(), 452);
    auto* limits = window->getConstrainer();
    ASSERT_NE (limits, nullptr);
    // Minimum and maximum width are equal, so the user can change the height alone.
    EXPECT_EQ (limits->getMinimumWidth(), 550);
    EXPECT_EQ (limits->getMaximumWidth(), 550);
    EXPECT_EQ (limits->getMinimumHeight(), 380 + 52);
    EXPECT_EQ (limits->getMaximumHeight(), 900);

    EXPECT_EQ (window->getSettingsButton().getBounds(), juce::Rectangle<int> (8, 5, 22, 22));
    EXPECT_EQ (window->getDeviceLabel().getBounds(), juce::Rectangle<int> (35, 3, 428, 26));
    EXPECT_EQ (window->getDeviceLabel().getText(), "Eight (64 samples)");

    // A height of 600 lies within the limits of 432 and 900, so the constrainer has no reason to
    // alter it and the same bounds can be expected back.
    window->setBounds (100, 120, 550, 600);
    // Destroying the window is what writes its state, so the value can be checked only afterwards.
    window.reset();
    EXPECT_TRUE (settings->getValue ("mainWindowState").isNotEmpty());
    // The host is its owner's: it outlives the window, still running its instance.
    ASSERT_EQ (host->getNumInstances(), 1);
    EXPECT_NE (host->getDeviceManager().getCurrentAudioDevice(), nullptr);

    // The stored position comes back; an unreadable one opens centred at 550 x 452.
    window = std::make_unique<QMStandaloneWindow> (qm::palette::background, *host, settings.get(), false);
    EXPECT_EQ (window->getBounds(), juce::Rectangle<int> (100, 120, 550, 600)) << settings->getValue ("mainWindowState");
    // The window has to go before the bad text is set: its destructor writes mainWindowState and
    // would replace that text.
    window.reset();

    settings->setValue ("mainWindowState", "not a window state");
    window = std::make_unique<QMStandaloneWindow> (qm::palette::background, *host, settings.get(), false);
    EXPECT_EQ (window->getBounds().getWidth(), 550);
    EXPECT_EQ (window->getBounds().getHeight(), 452);
}

TEST_F (WindowTest, QuitConfirmationOpensOnceAndCancelKeepsRunning)
{
    auto host = hostWithInstances (1);
    QMStandaloneWindow window (qm::palette::background, *host, settings.get(), false);
    HeldBox box;
    window.setMessageBoxLauncher (box.launcher());

    window.requestQuit();
    // The close button asks the same question as requestQuit and is ignored while the box is open.
    window.closeButtonPressed();
    EXPECT_EQ (box.shown, 1);
    EXPECT_TRUE (window.isQuitDialogShowing());

    box.pending (1);
    // Cancelling must reset this, or no later request could open a box again.
    EXPECT_FALSE (window.isQuitDialogShowing());
    window.requestQuit();
    EXPECT_EQ (box.shown, 2);
    // Cancels the second box too, so that none is waiting when the window is destroyed.
    box.pending (1);
}

TEST_F (WindowTest, DeviceLabelWithoutDeviceOpensTheSettings)
{
    auto host = makeHost (settings.get(), defaultDevices(), nullptr);
    QMStandaloneWindow window (qm::palette::background, *host, settings.get(), false);
    auto& label = window.getDeviceLabel();
    EXPECT_EQ (label.getText(), "Select Audio Device");

    // The window gives no access to its dialog, so open ones are counted among the desktop's
    // components by class and name.
    auto settingsDialogs = []
    {
        int n = 0;
        for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
            if (auto* dialog = dynamic_cast<juce::DialogWindow*> (juce::Desktop::getInstance().getComponent (i)))
                n += dialog->getName() == "Settings" ? 1 : 0;
        return n;
    };
    // Hands a made-up event straight to the listener, so no real pointer has to move. The label is
    // the component clicked, and the last two arguments say one click without a drag.
    auto click = [&label] (juce::Component& listener)
    {
        const auto now = juce::Time::getCurrentTime();
        const juce::MouseEvent up (juce::Desktop::getInstance().getMainMouseSource(), { 10.0f, 10.0f }, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &label, &label, now, { 10.0f, 10.0f }, now, 1, false);
        listener.mouseUp (up);
    };

    click (window);
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return settingsDialogs() == 1; }))
        << "a click on \"Select Audio Device\" opened no settings";
    // Goes backwards because a dialog that closes may leave the desktop at once and shift the
    // indices after it.
    for (int i = juce::Desktop::getInstance().getNumComponents(); --i >= 0;)
        if (auto* dialog = dynamic_cast<juce::DialogWindow*> (juce::Desktop::getInstance().getComponent (i)))
            dialog->exitModalState (0);
    // A dialog closes by way of messages, so the test waits until it has gone before it counts
    // again.
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return settingsDialogs() == 0; }));

    // With a device open the label is part of the title bar: a click moves nothing and opens nothing.
    auto setup = window.getHost().getDeviceManager().getAudioDeviceSetup();
    setup.inputDeviceName = setup.outputDeviceName = "Eight";
    ASSERT_EQ (window.getHost().getDeviceManager().setAudioDeviceSetup (setup, true), "");
    // The label learns of the device through a change message. A click before that could still
    // meet the old text and open the settings.
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    { return label.getText().startsWith ("Eight"); }));
    click (window);
    // That nothing opens can be judged only after a dialog has had time to appear.
    pumpMessages (100);
    EXPECT_EQ (settingsDialogs(), 0);
}

//==============================================================================
int main (int argc, char** argv)
{
    // Must come first and last until main returns, since components and messages need JUCE's
    // message thread, which this thread becomes.
    juce::ScopedJuceInitialiser_GUI juce;
    QMEditor::installAsProcessorEditor(); // as the application does at start-up
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
