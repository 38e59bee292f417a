/*
 * Checks the translations from the raw tables to the text on screen: each table's header, keys and
 * placeholders, the choice of a table from language and region, the reading of the locale
 * environment, lookups through JUCE once a table is installed, and whether the chosen typeface can
 * draw the result. The expected keys and sample translations are written out here, so a change to
 * a table has to be made here too. The installed table is shared by the whole process, and the
 * tests that install one do so through a guard that removes it again.
 */
#include "QMLocalisation.h"
#include "QMLookAndFeel.h"
#include "UiTestSupport.h"
#include "platform/QMPlatform.h"

#include <gtest/gtest.h>

#include <cstdlib>

using qm::TranslationTable;

namespace
{
// A juce::String made directly from a char pointer expects plain ASCII, so the literals in other
// scripts have to be decoded as UTF-8.
juce::String u8 (const char* text) { return juce::String::fromUTF8 (text); }

// The keys in table order, written out independently of the tables.
const char* const expectedKeys[] = {
    "Bypassed",
    "Engaged",
    "Engage",
    "Voice isolation",
    "Bypass",
    "Amount",
    "Model",
    "Full",
    "Lite",
    "Input",
    "Output",
    "IN",
    "OUT",
    "About",
    "Close",
    "Version",
    "Settings",
    "Select Audio Device",
    "Device Type",
    "Input Device",
    "Output Device",
    "Sample Rate",
    "Buffer Size",
    "Device",
    "On",
    "Off",
    "In",
    "Out",
    "Add Instance",
    "Remove Instance",
    "Instance",
    "Remove {instance}?",
    "Are you sure you want to remove {instance}? This cannot be undone.",
    "Remove Instance?",
    "Are you sure you want to remove this instance? This cannot be undone.",
    "Remove",
    "Are you sure?",
    "Do you want to quit? This may interrupt your audio. Bypass the insert on your mixer first.",
    "This may interrupt your audio. Bypass the insert on your mixer first. Do you want to quit?",
    "Quit",
    "Cancel",
    "input",
    "mask",
    "bypassed",
    "peak",
    "average",
    "none",
    "Show advanced settings...",
    "Error when trying to open audio device!",
    "OK",
    "(no audio output channels found)",
    "Active output channels:",
    "(no audio input channels found)",
    "Active input channels:",
    "Control Panel",
    "Opens the device's own control panel",
    "Reset Device",
    "Resets the audio interface - sometimes needed after changing a device's properties in its custom control panel",
    "Output:",
    "Device:",
    "Test",
    "Plays a test tone",
    "Input:",
    "Sample rate:",
    "Audio buffer size:",
    "Audio device type:",
    "The input and output devices don't share a common sample rate!",
    "The audio device could not be opened. It may be in use by another program: close that program, or choose another device.",
    "No audio device of this type was found. Choose another device type, or connect an audio interface.",
    "No audio device was found. Connect an audio interface, then open this window again.",
    "The settings could not be read. Quillmar started with its default settings and kept the old file as:",
    "The settings file cannot be read. Quillmar runs with its default settings and will not save over the file until it is started again:",
    "Audio stopped: {device} went away",
    "Audio stopped: {device} failed: {error}",
    "Audio stopped: no audio from {device} for {seconds} s",
    "Choose an audio device",
    "Minimise",
    "Input level",
    "Output level",
    "Instances",
    "The arrow keys choose an instance, Delete removes it, Shift+F10 opens its menu.",
    "Arrow keys: 1 %. Page Up and Page Down: 10 %. Home and End: 0 % and 120 %.",
    "Space switches voice isolation on or off.",
    "Full is the larger network, Lite the smaller one. The arrow keys switch between them.",
    "The device channel this instance reads.",
    "The device channel this instance writes.",
    "Adds an instance with the model you choose.",
    "Removes the selected instance after asking.",
    "Audio device, sample rate and buffer size.",
    "Shows the version and the maker.",
    "The kind of audio driver that offers the devices.",
    "The audio device the instances read from.",
    "The audio device the instances write to.",
    "The audio device the instances read from and write to.",
    "The device's sample rate, applied at once.",
    "Samples per audio block, applied at once.",
    "Closes this window.",
    "Dropping analysis frames",
    "Falling behind"
};

// What one table is expected to hold. The language and countries are compared with the table's
// header, and the samples are matched by position with sampleKeys in the parsing test, so both
// lists must keep the same order.
struct TableInfo
{
    TranslationTable table;
    const char* language;
    const char* countries;
    // Bypassed, Engaged, Voice isolation, Full, Lite, mask, bypassed, Remove {instance}?
    const char* samples[8];
};

// A new table needs a row here, since the parsing and the glyph test both loop over these rows.
// TranslationTable::none has no row because its text is empty.
const TableInfo tables[] = {
    { TranslationTable::japanese, "Japanese", "jp", { "バイパス", "有効", "ボイスアイソレーション", "フルモデル", "ライトモデル", "マスク", "バイパス中", "{instance}を削除しますか？" } },
    { TranslationTable::korean, "Korean", "kr", { "바이패스", "활성화됨", "음성 분리", "전체 모델", "경량 모델", "마스크", "바이패스됨", "{instance}을(를) 제거하시겠습니까?" } },
    { TranslationTable::chineseTraditional, "Chinese (Traditional)", "tw hk mo", { "繞過", "啟用", "人聲分離", "全量", "輕量", "遮罩", "已繞過", "移除{instance}？" } },
    { TranslationTable::chineseSimplified, "Chinese (Simplified)", "cn sg my", { "旁通", "启用", "人声分离", "全量", "轻量", "掩码", "已旁路", "删除{instance}？" } },
};

// The "{name}" placeholders of a text, sorted.
juce::StringArray placeholdersOf (const juce::String& text)
{
    // "Audio stopped: {device} failed: {error}" gives "{device}" and "{error}". Sorting lets a
    // translation put them in another order, and repeats are kept, so a doubled placeholder shows
    // as a difference. For a brace that is never closed the end index is -1 + 1 = 0, which adds an
    // empty entry that no well-formed key has.
    juce::StringArray found;
    for (int start = text.indexOfChar ('{'); start >= 0; start = text.indexOfChar (start + 1, '{'))
        found.add (text.substring (start, text.indexOfChar (start, '}') + 1));
    found.sort (false);
    return found;
}

// Keeps a table installed for one scope, also when a failed ASSERT returns from the test early.
// The destructor goes back to none and not to the table before it, so nested use would lose the
// outer table.
struct InstalledTable
{
    explicit InstalledTable (TranslationTable t) { qm::installTranslationTable (t); }
    ~InstalledTable() { qm::installTranslationTable (TranslationTable::none); }
};
} // namespace

TEST (Translations, EveryTableParsesWithTheSameKeysInOrder)
{
    juce::StringArray keys;
    for (auto* k : expectedKeys)
        keys.add (k);
    // A missing comma in the list would silently join two neighbouring literals into one key. The
    // fixed count catches that, and it has to change with every key added or removed.
    ASSERT_EQ (keys.size(), 99);

    for (const auto& info : tables)
    {
        SCOPED_TRACE (info.language);
        const auto text = qm::getTranslationTableText (info.table);
        // Checked on the raw text, for example "language: Japanese", "countries: jp" and then a
        // blank line before the first pair.
        EXPECT_TRUE (text.startsWith (juce::String ("language: ") + info.language + "\ncountries: " + info.countries + "\n\n"));

        // The argument false keeps keys case-sensitive. Otherwise "Bypassed" and "bypassed", which
        // have different translations, would fall together.
        const juce::LocalisedStrings strings (text, false);
        EXPECT_EQ (strings.getLanguageName(), info.language);
        EXPECT_EQ (strings.getCountryCodes().joinIntoString (" "), info.countries);

        const auto& mappings = strings.getMappings();
        // Compares order as well as content, so a key that is missing, extra or moved in one table
        // fails here.
        EXPECT_EQ (mappings.getAllKeys(), keys);

        for (const auto& key : keys)
        {
            // A key that is not in the table yields an empty string, so the next check covers both
            // a missing and a blank translation.
            const auto value = mappings[key];
            EXPECT_TRUE (value.isNotEmpty()) << key;
            // The table format puts each text in quotes, one pair to a line. A quote, backslash or
            // line break left in a parsed value points to a broken entry.
            EXPECT_FALSE (value.containsAnyOf ("\"\\\n")) << key;
            // The value has the key's placeholders ("{instance}", "{device}" ...), each once, and no others.
            EXPECT_EQ (placeholdersOf (value), placeholdersOf (key)) << key;
        }

        // Entry i belongs to samples[i] of the row. The list includes a pair that differs only in
        // case and a key with a placeholder.
        const char* sampleKeys[] = { "Bypassed", "Engaged", "Voice isolation", "Full", "Lite", "mask", "bypassed", "Remove {instance}?" };
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ (strings.translate (sampleKeys[i]), u8 (info.samples[i])) << sampleKeys[i];
    }

    // No table means no text at all, not even a header.
    EXPECT_TRUE (qm::getTranslationTableText (TranslationTable::none).isEmpty());
}

// Japanese and Korean are chosen by language alone, in upper or lower case. Chinese needs more:
// the region decides between the two scripts, but a script named in the display language goes
// first, so "zh", "CN" with "zh-Hant-TW" gives the traditional table. An empty language gives
// none, even when the display language is Chinese.
TEST (Translations, LanguageChoice)
{
    const struct
    {
        const char *language, *region, *displayLanguage;
        TranslationTable expected;
    } cases[] = {
        { "ja", "JP", "ja-JP", TranslationTable::japanese },
        { "JA", "", "", TranslationTable::japanese },
        { "ko", "KR", "ko-KR", TranslationTable::korean },
        { "zh", "CN", "zh-CN", TranslationTable::chineseSimplified },
        { "zh", "TW", "zh-TW", TranslationTable::chineseTraditional },
        { "zh", "HK", "zh-HK", TranslationTable::chineseTraditional },
        { "zh", "MO", "", TranslationTable::chineseTraditional },
        { "zh", "SG", "zh-SG", TranslationTable::chineseSimplified },
        { "zh", "CN", "zh-Hant-TW", TranslationTable::chineseTraditional },
        { "zh", "", "", TranslationTable::chineseSimplified }, // region unknown: US
        { "en", "US", "en-US", TranslationTable::none },
        { "de", "DE", "de-DE", TranslationTable::none },
        { "fr", "FR", "fr-FR", TranslationTable::none },
        { "", "TW", "zh-Hant-TW", TranslationTable::none }, // language unknown: en
    };

    for (const auto& c : cases)
        EXPECT_EQ (qm::chooseTranslationTable (c.language, c.region, c.displayLanguage), c.expected)
            << c.language << " " << c.region << " " << c.displayLanguage;
}

#if ! JUCE_WINDOWS
// LC_ALL goes before LC_MESSAGES and that before LANG, and an unset or empty variable is passed
// over: "", "" and "ko_KR.UTF-8" give Korean although LANG is English. LANGUAGE goes before all
// three and may be a list, of which the first entry counts: "zh_CN:en" gives zh and CN.
TEST (Translations, LinuxLocaleEnvironment)
{
    const struct
    {
        const char *language, *lcAll, *lcMessages, *lang;
        const char *expectedLanguage, *expectedRegion, *expectedDisplay;
    } cases[] = {
        { nullptr, nullptr, nullptr, "ja_JP.UTF-8", "ja", "JP", "ja-JP" },
        { nullptr, "zh_TW.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", "zh", "TW", "zh-TW" },
        { "", "", "ko_KR.UTF-8", "en_US.UTF-8", "ko", "KR", "ko-KR" },
        { "zh_CN:en", nullptr, nullptr, "en_US.UTF-8", "zh", "CN", "zh-CN" },
        { "ja", nullptr, nullptr, "C.UTF-8", "", "", "" }, // LANGUAGE is ignored in the C locale
        { nullptr, nullptr, nullptr, "sr_RS.UTF-8@latin", "sr", "RS", "sr-RS" },
        { nullptr, nullptr, nullptr, "fr", "fr", "", "fr" },
        { nullptr, nullptr, nullptr, nullptr, "", "", "" },
    };

    for (const auto& c : cases)
    {
        // The values go in as arguments, so the cases need not change the environment of the test
        // process. The encoding after the dot and the modifier after the @ are dropped:
        // "sr_RS.UTF-8@latin" gives sr, RS and "sr-RS". Without a region the display language is
        // the language alone, as with "fr".
        const auto locale = qm::platform::parseLocaleEnvironment (c.language, c.lcAll, c.lcMessages, c.lang);
        EXPECT_EQ (locale.language, c.expectedLanguage) << (c.lang != nullptr ? c.lang : "-");
        EXPECT_EQ (locale.region, c.expectedRegion) << (c.lang != nullptr ? c.lang : "-");
        EXPECT_EQ (locale.displayLanguage, c.expectedDisplay) << (c.lang != nullptr ? c.lang : "-");
    }
}
#endif

// What the application does at start-up: the session's language, as the system reports it, picks the
// table. The runner names the table of the session it set up (QM_TEST_EXPECTED_TABLE=japanese).
TEST (Translations, SessionLanguageInstallsItsTable)
{
    // Unset and empty are treated alike: without a prepared session the result would depend on the
    // machine, so the test is skipped.
    const auto* expected = std::getenv ("QM_TEST_EXPECTED_TABLE");
    if (expected == nullptr || expected[0] == 0)
        GTEST_SKIP() << "the runner set up no session language";
    // The checks below hold for Japanese alone. Any other name must fail here and not be compared
    // with the wrong table.
    ASSERT_STREQ (expected, "japanese") << "only a Japanese session is set up";

    // Installing none first makes sure that the table found below was put there by
    // installTranslations. The guard's destructor then removes it.
    const InstalledTable restore (TranslationTable::none);
    EXPECT_TRUE (installTranslations());
    EXPECT_EQ (qm::getInstalledTranslationTable(), TranslationTable::japanese);
    EXPECT_EQ (juce::translate ("Select Audio Device"), u8 ("オーディオデバイスを選択"));
}

TEST (Translations, InstalledKeysAreCaseSensitive)
{
    {
        // Three of these keys, "Input", "input" and "IN", share one Japanese text and so cannot
        // show whether case matters. "Bypassed" and "bypassed" can, as their translations differ.
        InstalledTable installed (TranslationTable::japanese);
        EXPECT_EQ (qm::getInstalledTranslationTable(), TranslationTable::japanese);
        EXPECT_EQ (juce::translate ("Input"), u8 ("入力"));
        EXPECT_EQ (juce::translate ("input"), u8 ("入力"));
        EXPECT_EQ (juce::translate ("IN"), u8 ("入力"));
        EXPECT_EQ (juce::translate ("Bypassed"), u8 ("バイパス"));
        EXPECT_EQ (juce::translate ("bypassed"), u8 ("バイパス中"));
        EXPECT_EQ (juce::translate ("INPUT"), "INPUT"); // not a key: stays English
        EXPECT_EQ (juce::translate ("About"), u8 ("このアプリについて"));
    }
    {
        // The first guard is gone by now, so this also shows that a second table can follow in the
        // same process without leftovers from the first.
        InstalledTable installed (TranslationTable::korean);
        EXPECT_EQ (juce::translate ("Bypassed"), u8 ("바이패스"));
        EXPECT_EQ (juce::translate ("bypassed"), u8 ("바이패스됨"));
        EXPECT_EQ (juce::translate ("BYPASSED"), "BYPASSED");
    }
    // With both guards gone the key comes back untranslated, which shows that the destructor
    // really removed the table.
    EXPECT_EQ (juce::translate ("Bypassed"), "Bypassed");
}

TEST (Translations, CjkTablesChooseATypefaceWithTheirGlyphs)
{
    // The default typeface has no CJK glyphs: this is what the check below must catch.
    ASSERT_EQ (qm::test::findMissingGlyphs (u8 ("入")), u8 ("入")) << "the default typeface has CJK glyphs";

    // Each language gets its own round of installing, setting up and checking, since a typeface
    // that covers one script need not cover the next.
    for (const auto& info : tables)
    {
        SCOPED_TRACE (info.language);
        // The typeface queries below take no table as an argument, so the table has to be
        // installed before they are asked.
        InstalledTable installed (info.table);
        // Either answer will do, a typeface name or a typeface object. Stopping here gives a clear
        // message about the missing font instead of a long list of missing glyphs.
        ASSERT_TRUE (qm::getInterfaceTypefaceName().isNotEmpty() || qm::getInterfaceTypeface (false) != nullptr)
#if JUCE_WINDOWS
            << "none of the script's Windows interface typefaces is installed (under Wine: tests/windows/CjkGlyphsUnderWine.sh)";
#else
            << "no CJK typeface installed (fonts-noto-cjk)";
#endif

        // As in the application, whose default look and feel is a QMLookAndFeel.
        QMLookAndFeel lookAndFeel (15.0f, 15.0f);
        // JUCE keeps the bare pointer to this local object. The guard is declared after the object
        // and therefore runs before it is destroyed, and the null pointer sends JUCE back to its
        // built-in look and feel.
        juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
        const auto restore = juce::ScopeGuard { []
                                                { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); } };

        // Takes the whole table text, header and English keys included, so the typeface has to
        // cover Latin letters as well as the script. An empty result means that no glyph is
        // missing.
        EXPECT_EQ (qm::test::findMissingGlyphs (qm::getTranslationTableText (info.table)), juce::String());
    }
}
