#pragma once

#include "QMAudioProcessor.h"
#include "QMEngineFactory.h"
#include "QMJuceCompat.h"
#include "QMPalette.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace qm::test
{
/** A processor whose engines have no model: audio passes through, the mask stays at 1.0 (0 dB) and the
    band frequencies are the engine's. Every model switch fails, as a failed load would. */
inline std::unique_ptr<QMAudioProcessor> makeProcessor (pse::QMModelKind model = pse::QMModelKind::full)
{
    return std::make_unique<QMAudioProcessor> (model, [] (pse::QMModelKind m)
                                               { return pse::createEngine (m); });
}

/** Paints the component (and its children) into a new opaque image of its size, over the given colour. */
inline juce::Image render (juce::Component& component, juce::Colour background = juce::Colours::black)
{
    juce::Image image (juce::Image::ARGB, juce::jmax (1, component.getWidth()), juce::jmax (1, component.getHeight()), true);
    juce::Graphics g (image);
    g.fillAll (background);
    component.paintEntireComponent (g, false);
    return image;
}

/** True when each of R, G and B differs by at most the tolerance. */
inline bool near (juce::Colour a, juce::Colour b, int tolerance = 3)
{
    return std::abs ((int) a.getRed() - (int) b.getRed()) <= tolerance
           && std::abs ((int) a.getGreen() - (int) b.getGreen()) <= tolerance
           && std::abs ((int) a.getBlue() - (int) b.getBlue()) <= tolerance;
}

/** Feeds the processor a block of samples on the calling thread, as the audio thread would. */
template <typename Fn>
void feed (QMAudioProcessor& processor, int numSamples, Fn&& sampleAt)
{
    juce::AudioBuffer<float> buffer (1, numSamples);
    for (int i = 0; i < numSamples; ++i)
        buffer.setSample (0, i, sampleAt (i));
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
}

/** The characters of the text (ASCII and spaces aside) that the default sans-serif font, as the default
    look and feel resolves it, draws as its missing-glyph shape or without ink; empty if none. */
inline juce::String findMissingGlyphs (const juce::String& text)
{
    const auto renderCharacter = [] (juce::juce_wchar c)
    {
        juce::Image image (juce::Image::RGB, 40, 40, true);
        juce::Graphics g (image);
        g.setColour (juce::Colours::white);
        // An arrangement of its own, not drawSingleLineText: JUCE keeps the arrangements that draws, keyed
        // by the font's settings and the text but not by the typeface behind them, so after the default
        // typeface changes it would draw the previous typeface's glyph numbers (on Windows each
        // typeface's own; on Linux JUCE numbers glyphs by character, which hides this).
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (qm::makeFont (24.0f), juce::String::charToString (c), 4.0f, 30.0f);
        glyphs.draw (g);
        return image;
    };

    const auto sameImage = [] (const juce::Image& a, const juce::Image& b)
    {
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    };

    const auto hasInk = [] (const juce::Image& image)
    {
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getBrightness() > 0.3f)
                    return true;
        return false;
    };

    // U+0378 is unassigned: every font draws its missing-glyph shape for it.
    const auto missingBox = renderCharacter (0x378);

    juce::String missing;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c <= 0x7f || juce::CharacterFunctions::isWhitespace (c) || missing.containsChar (c))
            continue;
        const auto image = renderCharacter (c);
        if (! hasInk (image) || sameImage (image, missingBox))
            missing += juce::String::charToString (c);
    }
    return missing;
}
} // namespace qm::test
