#pragma once

#include <juce_graphics/juce_graphics.h>

// The ten fixed colours that every window of the application shares.
namespace qm::palette
{
inline const juce::Colour background { 0xff1c252c }; // windows, editors, dialogs, displays; meter well
inline const juce::Colour surface { 0xff3c3d40 }; // button faces, minor grid lines
inline const juce::Colour outline { 0xff646568 }; // borders, major grid lines, switch track when off
inline const juce::Colour text { 0xfff8fafb }; // primary text, icons, knob thumb
inline const juce::Colour textSecondary { 0xffa9aaac }; // captions, tick labels, legends
inline const juce::Colour accent { 0xfff0daa2 }; // focus, pressed and hovered buttons, engaged, links
inline const juce::Colour blue { 0xff1badf8 }; // the gain mask
inline const juce::Colour green { 0xff47c98f }; // instance row status
inline const juce::Colour red { 0xffff3b30 }; // instance row status
inline const juce::Colour amber { 0xffffcc00 }; // instance row status
} // namespace qm::palette
