#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The main window's keyboard shortcuts, with the platforms' usual keys: the command key is Ctrl on
    Windows and Linux and Cmd on macOS. The menu of an instance shows them next to its items; the
    README lists them. */
namespace qm::shortcuts
{
/** Opens the add button's model menu. */
inline juce::KeyPress addInstance() { return { 'n', juce::ModifierKeys::commandModifier, 0 }; }

/** Asks whether to remove the selected instance (the instance list must have the focus). */
inline juce::KeyPress removeInstance() { return { juce::KeyPress::deleteKey, {}, 0 }; }

/** Opens the audio device settings. */
inline juce::KeyPress settings() { return { ',', juce::ModifierKeys::commandModifier, 0 }; }

/** Asks whether to quit, as the close button does. */
inline juce::KeyPress quit() { return { 'q', juce::ModifierKeys::commandModifier, 0 }; }

/** Opens the selected instance's menu, as a right-button click on its row does. */
inline juce::KeyPress instanceMenu() { return { juce::KeyPress::F10Key, juce::ModifierKeys::shiftModifier, 0 }; }
} // namespace qm::shortcuts
