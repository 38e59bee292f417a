/*
 * Turns SVG bytes built into the application into text and then into drawables; createDrawable
 * parses what getSvgText selects and recolours.
 */
#include "QMIcons.h"

#include "QMUIResources.h"

namespace qm::icons
{
namespace
{
    juce::String fromResource (const unsigned char* data, int size)
    {
        return juce::String::fromUTF8 (reinterpret_cast<const char*> (data), size);
    }
} // namespace

juce::String getSvgText (Icon icon)
{
    using namespace qm::resources;

    // The Bootstrap icons are kept exactly as published, filled with "currentColor"; they are
    // drawn in the palette's text colour.
    const auto bootstrap = [] (const unsigned char* data, int size)
    {
        // An exact text match: a fill written with other quotes or spacing would keep
        // currentColor.
        return fromResource (data, size).replace ("fill=\"currentColor\"", "fill=\"#F8FAFB\"");
    };

    switch (icon)
    {
        case Icon::check:
            return bootstrap (check_lg_svg, check_lg_svgSize);
        case Icon::info:
            return bootstrap (info_lg_svg, info_lg_svgSize);
        case Icon::plus:
            return bootstrap (plus_lg_svg, plus_lg_svgSize);
        case Icon::dash:
            return bootstrap (dash_lg_svg, dash_lg_svgSize);
        // The gear has a fill colour of its own and skips the replacement.
        case Icon::gear:
            return fromResource (gear_svg, gear_svgSize);
    }

    // Reached only by a value outside the enumerators; the empty text fails to parse, so
    // createDrawable then returns null.
    return {};
}

std::unique_ptr<juce::Drawable> createDrawable (Icon icon)
{
    if (auto xml = juce::parseXML (getSvgText (icon)))
        return juce::Drawable::createFromSVG (*xml);
    return {};
}
} // namespace qm::icons
