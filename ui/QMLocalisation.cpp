/*
 * Picks a translation table from the user's locale, makes it JUCE's current mappings and finds a
 * typeface that can draw its script. Control starts in installTranslations, which passes the
 * platform's locale through chooseTranslationTable to installTranslationTable. The chosen table is
 * kept in one atomic, and both typeface lookups read it, so their answers follow the last
 * installation. Lookup by name is tried first; on Linux and BSD a face is loaded out of a font
 * collection file when no candidate name is installed.
 */
#include "QMLocalisation.h"

#include "QMUIResources.h"
#include "platform/QMPlatform.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstring>
#include <map>

namespace qm
{
namespace
{
    // Atomic because the getter may be called from any thread while the message thread installs a
    // table.
    std::atomic<TranslationTable> installedTable { TranslationTable::none };

    // The size is a byte count, so the embedded data needs no terminating zero.
    juce::String fromResource (const unsigned char* data, int size)
    {
        return juce::String::fromUTF8 (reinterpret_cast<const char*> (data), size);
    }

    // Names are in order of preference: getInterfaceTypefaceName takes the first one that is
    // installed. An empty list means that the table needs no special typeface.
    juce::StringArray typefaceCandidates (TranslationTable table)
    {
#if JUCE_WINDOWS
        switch (table)
        {
            case TranslationTable::japanese:
                return { "Yu Gothic UI", "Meiryo UI", "MS UI Gothic" };
            case TranslationTable::korean:
                return { "Malgun Gothic", "Gulim" };
            case TranslationTable::chineseTraditional:
                return { "Microsoft JhengHei UI", "Microsoft JhengHei", "PMingLiU" };
            case TranslationTable::chineseSimplified:
                return { "Microsoft YaHei UI", "Microsoft YaHei", "SimSun" };
            case TranslationTable::none:
                break;
        }
#else
        // Each Noto Sans CJK family covers all four scripts; the regional one picks the right glyph
        // forms. WenQuanYi Micro Hei is the smaller fallback.
        switch (table)
        {
            case TranslationTable::japanese:
                return { "Noto Sans CJK JP", "WenQuanYi Micro Hei" };
            case TranslationTable::korean:
                return { "Noto Sans CJK KR", "WenQuanYi Micro Hei" };
            case TranslationTable::chineseTraditional:
                return { "Noto Sans CJK TC", "Noto Sans CJK HK", "WenQuanYi Micro Hei" };
            case TranslationTable::chineseSimplified:
                return { "Noto Sans CJK SC", "WenQuanYi Micro Hei" };
            case TranslationTable::none:
                break;
        }
#endif
        return {};
    }

#if JUCE_LINUX || JUCE_BSD
    // A collection file to search for by name. A null boldFile means that a bold request gets the
    // regular file.
    struct Collection
    {
        const char* regularFile;
        const char* boldFile;
        juce::StringArray families; // wanted family per table: ja, ko, zh-Hant, zh-Hans
    };

    // The face of a family inside a .ttc collection, as a typeface of its own. A collection starts
    // with "ttcf", a version, the number of faces and one offset per face; a copy whose first offset
    // names the wanted face is read by FreeType as that face.
    juce::Typeface::Ptr loadFaceFromCollection (const juce::File& file, const juce::String& family)
    {
        // Sixteen bytes are the 12-byte header plus one offset. The size is tested before memcmp
        // and before the face count is read, so neither reads past the end of a short file.
        juce::MemoryBlock data;
        if (! file.loadFileAsData (data) || data.getSize() < 16 || std::memcmp (data.getData(), "ttcf", 4) != 0)
            return {};

        const auto* bytes = static_cast<const juce::uint8*> (data.getData());
        const auto readBigEndian = [&] (size_t at)
        { return juce::ByteOrder::bigEndianInt (bytes + at); };
        // The cap is applied while the count is still unsigned, so a huge value in a damaged file
        // becomes 64 and not a negative int. The offset table must then fit in the file: 5 faces
        // need 12 + 4 * 5 = 32 bytes.
        const auto numFaces = (int) juce::jmin ((juce::uint32) 64, readBigEndian (8));
        if (data.getSize() < 12 + 4 * (size_t) numFaces)
            return {};

        for (int i = 0; i < numFaces; ++i)
        {
            // A fresh copy per face keeps the offsets in data intact for the next round. For i =
            // 2, bytes 20 to 23 overwrite bytes 12 to 15; they are moved unconverted, so they stay
            // big-endian. The loaded face is accepted only if its name is exactly the wanted
            // family.
            juce::MemoryBlock face (data);
            std::memcpy (static_cast<char*> (face.getData()) + 12, bytes + 12 + 4 * i, 4);
            auto typeface = juce::Typeface::createSystemTypefaceFor (face.getData(), face.getSize());
            if (typeface != nullptr && typeface->getName() == family)
                return typeface;
        }
        return {};
    }

    // Searches by collection first, then weight, then folder. A bold request therefore prefers the
    // regular Noto file to WenQuanYi when Noto's bold file is absent. Returns null when nothing
    // matches.
    juce::Typeface::Ptr findCollectionTypeface (TranslationTable table, bool bold)
    {
        // The index must follow the order of Collection::families. TranslationTable::none would
        // also give 3, so the caller has to exclude it.
        const auto index = table == TranslationTable::japanese ? 0 : table == TranslationTable::korean           ? 1
                                                                 : table == TranslationTable::chineseTraditional ? 2
                                                                                                                 : 3;
        const Collection collections[] = {
            { "NotoSansCJK-Regular.ttc", "NotoSansCJK-Bold.ttc", { "Noto Sans CJK JP", "Noto Sans CJK KR", "Noto Sans CJK TC", "Noto Sans CJK SC" } },
            { "wqy-microhei.ttc", nullptr, { "WenQuanYi Micro Hei", "WenQuanYi Micro Hei", "WenQuanYi Micro Hei", "WenQuanYi Micro Hei" } },
        };

        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        const juce::File folders[] = { juce::File ("/usr/share/fonts"), juce::File ("/usr/local/share/fonts"), home.getChildFile (".local/share/fonts"), home.getChildFile (".fonts") };

        for (const auto& collection : collections)
        {
            // The bold file comes first if asked for; a null entry, from a regular request or a
            // collection without a bold file, is skipped below.
            for (const auto* name : { bold ? collection.boldFile : nullptr, collection.regularFile })
            {
                if (name == nullptr)
                    continue;

                for (const auto& folder : folders)
                    for (const auto& file : folder.findChildFiles (juce::File::findFiles, true, name))
                        if (auto typeface = loadFaceFromCollection (file, collection.families[index]))
                            return typeface;
            }
        }
        return {};
    }
#endif
} // namespace

TranslationTable chooseTranslationTable (const juce::String& language,
                                         const juce::String& region,
                                         const juce::String& displayLanguage)
{
    // The comparison is with the bare language code: "JA" matches after lowering, but "zh-TW"
    // passed as the language would give no table.
    const auto lang = (language.isEmpty() ? juce::String ("en") : language).toLowerCase();

    if (lang == "ja")
        return TranslationTable::japanese;

    if (lang == "ko")
        return TranslationTable::korean;

    if (lang == "zh")
    {
        const auto reg = (region.isEmpty() ? juce::String ("US") : region).toLowerCase();
        // Either sign is enough: region "CN" with display language "zh-Hant-CN" gives Traditional,
        // and so does region "HK" with an empty display language. With both empty, the region
        // counts as "us" and the result is Simplified.
        const auto traditional = displayLanguage.toLowerCase().contains ("hant")
                                 || reg == "tw" || reg == "hk" || reg == "mo";
        return traditional ? TranslationTable::chineseTraditional : TranslationTable::chineseSimplified;
    }

    return TranslationTable::none;
}

juce::String getTranslationTableText (TranslationTable table)
{
    using namespace qm::resources;

    switch (table)
    {
        case TranslationTable::japanese:
            return fromResource (japanese_txt, japanese_txtSize);
        case TranslationTable::korean:
            return fromResource (korean_txt, korean_txtSize);
        case TranslationTable::chineseTraditional:
            return fromResource (chinese_traditional_txt, chinese_traditional_txtSize);
        case TranslationTable::chineseSimplified:
            return fromResource (chinese_simplified_txt, chinese_simplified_txtSize);
        case TranslationTable::none:
            break;
    }

    return {};
}

void installTranslationTable (TranslationTable table)
{
    // JUCE takes ownership and deletes the previous mappings.
    if (table == TranslationTable::none)
        juce::LocalisedStrings::setCurrentMappings (nullptr);
    else
        juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (getTranslationTableText (table), false));

    // Must be stored before getInterfaceTypefaceName is called below, because that function reads
    // the installed table to choose its candidates.
    installedTable.store (table);

    // Text is drawn with the default look and feel's typeface, whichever look and feel a component
    // uses; it may have been created before the table was chosen.
    juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName (getInterfaceTypefaceName());
    // Drops typefaces already resolved under the previous name, so that fonts are looked up again
    // with the new one.
    juce::Typeface::clearTypefaceCache();
}

TranslationTable getInstalledTranslationTable() noexcept
{
    return installedTable.load();
}

juce::String getInterfaceTypefaceName()
{
    const auto candidates = typefaceCandidates (getInstalledTranslationTable());
    if (candidates.isEmpty())
        return {};

    // The outer loop runs over the candidates, so their preference decides and not the order in
    // which the system lists its fonts. With both Korean fonts installed on Windows, "Malgun
    // Gothic" wins.
    const auto installed = juce::Font::findAllTypefaceNames();
    for (const auto& name : candidates)
        if (installed.contains (name))
            return name;

    return {};
}

juce::Typeface::Ptr getInterfaceTypeface (bool bold)
{
#if JUCE_LINUX || JUCE_BSD
    const auto table = getInstalledTranslationTable();
    // A name that JUCE can resolve makes the collection unnecessary, so null tells the caller to
    // take the ordinary route.
    if (table == TranslationTable::none || getInterfaceTypefaceName().isNotEmpty())
        return {};

    // Keyed by table and weight; a few megabytes each, kept for the application's life.
    static std::map<std::pair<TranslationTable, bool>, juce::Typeface::Ptr> cache;
    // A failed search is cached as well: the null entry is found next time and the font folders
    // are not scanned again, so a font installed while the application runs goes unnoticed. The
    // map has no lock, which is why calls must stay on the message thread.
    const auto key = std::make_pair (table, bold);
    if (auto found = cache.find (key); found != cache.end())
        return found->second;

    return cache[key] = findCollectionTypeface (table, bold);
#else
    juce::ignoreUnused (bold);
    return {};
#endif
}
} // namespace qm

bool installTranslations()
{
    const auto locale = qm::platform::getUserLocale();
    const auto table = qm::chooseTranslationTable (juce::String::fromUTF8 (locale.language.c_str()),
                                                   juce::String::fromUTF8 (locale.region.c_str()),
                                                   juce::String::fromUTF8 (locale.displayLanguage.c_str()));
    // Without a table the current mappings and default typeface are left untouched; installedTable
    // already starts as none.
    if (table != qm::TranslationTable::none)
        qm::installTranslationTable (table);

    return true;
}
