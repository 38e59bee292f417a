#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class QMAudioProcessor;

/** Vertical peak meter of one side of a processor, from -60 dB to 0 dB, with a peak-hold marker.

    The input meter has its bar on the left and its scale on the right; the output meter is its mirror
    image. It polls the processor's peak every 16 ms on the message thread. */
class QMLevelMeter : public juce::Component,
                     private juce::Timer
{
public:
    static constexpr float minimumDb = -60.0f;
    static constexpr float releasePerTickDb = 0.625f;
    static constexpr float holdReleasePerTickDb = 0.875f;
    static constexpr int holdTicksAfterPeak = 48;
    static constexpr int tickLabelInset = 4; // pixels between a tick label and the bar's side of its column

    static const juce::Colour lowZoneColour; // -60 dB to -18 dB
    static const juce::Colour middleZoneColour; // -18 dB to -6 dB
    static const juce::Colour highZoneColour; // -6 dB to 0 dB

    QMLevelMeter (QMAudioProcessor& processor, bool isInput);
    ~QMLevelMeter() override;

    /** One meter tick (message thread): reads the peak, applies the ballistics, repaints. */
    void timerCallback() override;

    void paint (juce::Graphics& g) override;

    bool isInputMeter() const noexcept { return isInput; }
    float getLevel() const noexcept { return level; } // dB
    float getPeakHold() const noexcept { return peakHold; } // dB
    int getHoldTicks() const noexcept { return holdTicks; }

    /** For screen readers: a progress bar titled "Input level" or "Output level" whose value is the
        displayed level in dB (-60 … 0), read as text such as "-12.5 dB". */
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    /** "-12.5 dB": the level as screen readers read it. Pure. */
    static juce::String levelText (float db);

    /** y of a level (dB) on a bar whose top is at top and which is height pixels high. Pure. */
    static float dbToMeterY (float db, float top, float height);

private:
    QMAudioProcessor& processor;
    const bool isInput;
    float level = minimumDb;
    float peakHold = minimumDb;
    int holdTicks = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMLevelMeter)
};
