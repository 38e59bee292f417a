#pragma once

// The few places where the JUCE 7 and JUCE 8 APIs that the application uses differ.

#include <juce_audio_processors/juce_audio_processors.h>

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
