#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace qm::icons
{
enum class Icon
{
    check, // check-lg, 16 x 16, fill #F8FAFB
    info, // info-lg
    plus, // plus-lg
    dash, // dash-lg
    gear // 24 x 24, fill #d9e0e8
};

/** The icon's SVG document as built into the application, with its final fill colour. */
juce::String getSvgText (Icon icon);

/** Parses the icon into a new drawable; null if the SVG cannot be parsed. Message thread. */
std::unique_ptr<juce::Drawable> createDrawable (Icon icon);
} // namespace qm::icons
