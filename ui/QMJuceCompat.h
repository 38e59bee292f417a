#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The one place where the code meets the differences between JUCE 7 and JUCE 8.

namespace qm
{
/** A font of the default sans-serif typeface with the given height (pixels) and juce::Font style flags. */
inline juce::Font makeFont (float height, int styleFlags = juce::Font::plain)
{
#if JUCE_MAJOR_VERSION >= 8
    return juce::Font (juce::FontOptions (height, styleFlags));
#else
    return juce::Font (height, styleFlags);
#endif
}

/** Width in pixels of one line of text in the given font. */
inline float getTextWidth (const juce::Font& font, const juce::String& text)
{
#if JUCE_MAJOR_VERSION >= 8
    return juce::GlyphArrangement::getStringWidth (font, text);
#else
    return font.getStringWidthFloat (text);
#endif
}
} // namespace qm
