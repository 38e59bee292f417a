#!/usr/bin/env bash
# The interface tests' CJK glyph check (Translations.CjkTablesChooseATypefaceWithTheirGlyphs) under Wine:
#
#   tests/windows/CjkGlyphsUnderWine.sh <ui_tests.exe> <work folder>
#
# Wine has none of the Windows interface typefaces that the application chooses for Japanese, Korean and
# Chinese (Yu Gothic UI, Malgun Gothic, Microsoft JhengHei UI, Microsoft YaHei UI). In a prefix of its own
# (in the work folder), Wine's font replacements give each of those names the Noto Sans CJK face of the
# same region, which Wine loads from the system's fonts (fonts-noto-cjk): the application's choice
# among the typefaces it finds installed, its look and feel and the drawing of every table character are
# then what is tested. Whether the real Windows typefaces have the glyphs is not checked here.
set -euo pipefail
ui_tests=$(realpath "$1")
work=$2
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "CjkGlyphsUnderWine: $*" >&2; exit 1; }

# The Windows name the application tries first for each table, and the face that stands in for it.
replacements=(
    "Yu Gothic UI=Noto Sans CJK JP"
    "Malgun Gothic=Noto Sans CJK KR"
    "Microsoft JhengHei UI=Noto Sans CJK TC"
    "Microsoft YaHei UI=Noto Sans CJK SC"
)
for entry in "${replacements[@]}"; do
    fc-list : family | grep -qx "${entry#*=}\(,.*\)\?" || fail "${entry#*=} is not installed (fonts-noto-cjk)"
done

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix"
stop_wine() { /usr/lib/wine/wineserver -k 2> /dev/null || true; }
trap stop_wine EXIT

"$here/RunUnderWine.sh" wineboot --init > "$work/wineboot.log" 2>&1 || fail "wineboot failed (see $work/wineboot.log)"
for entry in "${replacements[@]}"; do
    "$here/RunUnderWine.sh" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "${entry%%=*}" /d "${entry#*=}" /f \
        >> "$work/reg.log" 2>&1 || fail "could not add the replacement $entry"
done

"$here/RunUnderWine.sh" "$ui_tests" --gtest_filter=Translations.CjkTablesChooseATypefaceWithTheirGlyphs
