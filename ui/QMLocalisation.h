#pragma once

#include <juce_graphics/juce_graphics.h>

namespace qm
{
/** The translation tables built into the application. */
enum class TranslationTable
{
    none, // English: the keys themselves
    japanese,
    korean,
    chineseTraditional,
    chineseSimplified
};

/** Chooses the table for the user's settings: language (ISO 639, "en" when empty), region (ISO 3166,
    "US" when empty) and display language (e.g. "zh-Hant-TW"); any case. Japanese for "ja", Korean
    for "ko"; for "zh" Traditional when the display language contains "hant" or the region is TW, HK
    or MO, else Simplified; nothing for any other language. Pure. */
TranslationTable chooseTranslationTable (const juce::String& language,
                                         const juce::String& region,
                                         const juce::String& displayLanguage);

/** The table's UTF-8 text in the juce::LocalisedStrings format; empty for TranslationTable::none. */
juce::String getTranslationTableText (TranslationTable table);

/** Installs the given table as JUCE's current mappings, keys matched case-sensitively
    (TranslationTable::none removes any mappings), and remembers it for getInstalledTranslationTable.
    Message thread, before windows are created: the choice of typeface depends on it. */
void installTranslationTable (TranslationTable table);

/** The table last installed; TranslationTable::none until then. Any thread. */
TranslationTable getInstalledTranslationTable() noexcept;

/** The name of an installed typeface that has the glyphs of the installed table's script, or an empty
    string when the default sans-serif typeface serves (English, or no suitable typeface found).
    Linux: Noto Sans CJK, then WenQuanYi Micro Hei; Windows: the system's interface font of the script. */
juce::String getInterfaceTypefaceName();

/** Linux: when no installed typeface of the script is known to JUCE by name (JUCE 7 does not list
    the faces of .ttc collections, which is how Noto Sans CJK and WenQuanYi are packaged), the face of
    the installed table's script loaded from such a collection; bold if asked and available. Null when
    getInterfaceTypefaceName serves, for English, or when no collection is found. Loaded once per
    table and weight, then cached. Message thread. */
juce::Typeface::Ptr getInterfaceTypeface (bool bold);
} // namespace qm

/** Chooses the table for the user's language settings (through qm::platform) and installs it; the
    interface stays in English for languages without a table. Message thread, once at start-up, before
    any window or look and feel is created. Returns true. */
bool installTranslations();
