#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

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

/** Shows the system's message box without waiting; the callback receives the index of the pressed
    button (0 = the first). JUCE 7 reports the box's modal result instead, which for two buttons is 1
    for the first and 0 for the second, and for three is 1, 2 and 0 -- except on Windows, where its
    task dialog already reports the index. Message thread. */
inline void showMessageBoxAsync (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
{
#if JUCE_MAJOR_VERSION >= 8 || JUCE_WINDOWS
    juce::NativeMessageBox::showAsync (options, std::move (callback));
#else
    const auto buttons = options.getNumButtons();
    juce::NativeMessageBox::showAsync (options,
                                       [buttons, callback = std::move (callback)] (int result)
                                       {
                                           if (callback == nullptr)
                                               return;

                                           if (buttons == 2)
                                               callback (result == 1 ? 0 : 1);
                                           else if (buttons == 3)
                                               callback (result == 0 ? 2 : result - 1);
                                           else
                                               callback (0);
                                       });
#endif
}
} // namespace qm

namespace qm::compat
{
namespace detail
{
    template <typename Graph>
    constexpr auto noGraphUpdate()
    {
        // Newer graphs can defer the rebuild entirely; older ones only schedule it asynchronously,
        // which the explicit rebuild below then makes redundant.
        if constexpr (requires { Graph::UpdateKind::none; })
            return Graph::UpdateKind::none;
        else
            return Graph::UpdateKind::async;
    }

    template <typename Graph>
    void rebuild (Graph& graph)
    {
        if constexpr (requires { graph.rebuild(); })
        {
            graph.rebuild();
        }
        else
        {
            // Without rebuild(), a synchronous no-op edit rebuilds at once on the message thread
            // and asynchronously elsewhere, which is what rebuild() does.
            graph.removeIllegalConnections (Graph::UpdateKind::sync);
        }
    }
} // namespace detail

/** The update kind for a graph edit that must not rebuild the graph yet. */
inline auto graphNoUpdate() { return detail::noGraphUpdate<juce::AudioProcessorGraph>(); }

/** Rebuilds the graph's render sequence once: synchronously on the message thread, else asynchronously. */
inline void rebuildGraph (juce::AudioProcessorGraph& graph) { detail::rebuild (graph); }
} // namespace qm::compat
