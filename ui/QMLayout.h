#pragma once

#include <juce_graphics/juce_graphics.h>

// Pixel layouts of the editors, the About window and the level meter, computed from a component's
// size with integer arithmetic (divisions truncate toward zero). Widths and heights may come out
// negative at very small sizes; juce::Component::setBounds then clamps them to 0. Pure.

namespace qm::layout
{
struct EditorLayout
{
    juce::Rectangle<int> inputLabel, outputLabel, logo, modelSelector, inputMeter, outputMeter,
        amountKnob, engageSwitch, aboutButton;
};

struct DiagnosticEditorLayout
{
    juce::Rectangle<int> display, bypassToggle, amountLabel, amountSlider;
};

struct AboutLayout
{
    juce::Rectangle<int> title, version, company, link, closeButton;
};

struct MeterLayout
{
    int barX = 0; // left edge of the lit bar
    int barWidth = 0; // w
    int barTop = 4;
    int barHeight = 0; // h
    juce::Rectangle<int> scale; // tick label column
    juce::Rectangle<int> caption; // 38 x 14 box centred on the bar
};

/** QMEditor at width w and height h (pixels). */
EditorLayout editor (int w, int h);

/** QMAudioProcessorEditor at width w and height h. */
DiagnosticEditorLayout diagnosticEditor (int w, int h);

/** QMAboutWindow at width w and height h. */
AboutLayout about (int w, int h);

/** QMLevelMeter at width w and height h; the input meter has its bar on the left. */
MeterLayout meter (int w, int h, bool isInput);
} // namespace qm::layout
