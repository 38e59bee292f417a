#pragma once

#include "QMChooser.h"
#include "QMLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>

class QMAudioProcessor;

/** One line of the main window's instance list: the instance's number and status, a chooser for its
    device input and output channel, and a thin level meter under each.

    A view: the list's model hands it what it shows (Data) at every refresh and hears of the user's
    choices through the callbacks; it never changes the instance itself. Between refreshes it polls the
    row's processor, which it finds through the lookup it was made with.

    The number turns amber while the engine falls behind and red when it dropped analysis frames; each
    warning stays for 20 ticks (2 s) after its cause was last seen. A left click reports the row through
    onClick, a right-button click through onContextMenu, a channel chosen in either chooser through
    onChannelsChosen.

    Keyboard: the choosers are reachable by Tab (after the list, in row order) and change the channel
    with the arrow keys; a click on the row or on a chooser leaves the keyboard focus with the list.
    Screen readers read the row as its summary ("Instance #1: Full, On, 100 %").

    Threads: message thread only; the 100 ms timer polls the processor. */
class QMInstanceRow : public juce::Component,
                      private juce::Timer
{
public:
    /** Ticks a warning stays visible after its cause was last seen. */
    static constexpr int warningTicks = 20;

    /** What a row shows, as the list's model hands it over. */
    struct Data
    {
        int row = -1;
        bool selected = false;
        /** False for a row past the last instance (the list fills its height with them). */
        bool hasInstance = false;
        /** The current device's channel names (empty without a device); the choosers offer them. */
        juce::StringArray inputNames, outputNames;
        /** The instance's device channels, indices into the names. */
        int inputChannel = 0, outputChannel = 0;
    };

    /** The processor of the instance at a row, or null; asked on the message thread at every poll. */
    using ProcessorLookup = std::function<QMAudioProcessor*(int row)>;

    explicit QMInstanceRow (ProcessorLookup findProcessor);
    ~QMInstanceRow() override;

    /** Called by the list model: shows the row, refills the channel choosers from the names and selects
        the instance's channels. Reports nothing. */
    void show (const Data& data);

    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent& event) override;

    /** A group named by the row's summary (getAccessibleSummary), holding the two choosers. */
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    /** What screen readers say for the instance at a row: "Instance #1: Full, On, 100 %" in the installed
        language; just "Instance #1" without a processor. Message thread. */
    static juce::String describeInstance (int row, QMAudioProcessor* processor);

    /** describeInstance for this row, followed by the warning that its number shows in colour, if any:
        "Instance #1: Full, On, 100 %, Falling behind". Message thread. */
    juce::String getAccessibleSummary() const;

    std::function<void (int row)> onClick;
    std::function<void (int row, juce::Point<int> screenPosition)> onContextMenu;
    /** The user chose a channel in one of the choosers: both channels as the choosers now show them. */
    std::function<void (int row, int inputChannel, int outputChannel)> onChannelsChosen;

    //==============================================================================
    /** The status line ("Full·On·100%") laid out for the given width: squeezed horizontally when wider. */
    juce::TextLayout makeStatusLayout (float availableWidth) const;

    /** The colour of the number: red while dropped frames are shown, amber while the engine is behind. */
    juce::Colour getStatusColour() const noexcept;

    int getRowIndex() const noexcept { return rowIndex; }
    bool isRowSelected() const noexcept { return selected; }
    float getInputLevelDb() const noexcept { return inputLevelDb; }
    float getOutputLevelDb() const noexcept { return outputLevelDb; }
    juce::ComboBox& getInputChooser() noexcept { return inputChooser; }
    juce::ComboBox& getOutputChooser() noexcept { return outputChooser; }
    juce::Rectangle<int> getInputMeterArea() const noexcept { return inMeterArea; }
    juce::Rectangle<int> getOutputMeterArea() const noexcept { return outMeterArea; }

    /** One poll of the processor, as the timer does every 100 ms. */
    void tick() { timerCallback(); }

    /** Meter bar colour and filled width for a level in dB across an area of the given width. */
    static juce::Colour meterColour (float levelDb) noexcept;
    static int meterFillWidth (float levelDb, int areaWidth) noexcept;

private:
    void timerCallback() override;
    void channelsChanged();
    QMAudioProcessor* getProcessor() const;
    void paintMeter (juce::Graphics& g, juce::Rectangle<int> area, float levelDb) const;

    const ProcessorLookup processorAt;
    QMLookAndFeel lookAndFeel { 10.0f, 11.0f };
    QMChooser inputChooser, outputChooser;
    juce::Rectangle<int> inLabelArea, outLabelArea, inMeterArea, outMeterArea;
    float inputLevelDb = -60.0f, outputLevelDb = -60.0f;
    std::uint64_t lastDroppedCount = 0;
    int behindTicks = 0;
    int droppedTicks = 0;
    int rowIndex = -1;
    bool selected = false;
    bool behindShown = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMInstanceRow)
};
