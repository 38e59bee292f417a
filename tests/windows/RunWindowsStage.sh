#!/usr/bin/env bash
# The Windows stage of scripts/test: cross-builds what the tests need (scripts/build-windows) and runs,
# under Wine, the engine, processor, platform and host suites, the model packer and the VST3 plugin in JUCE's
# VST3 hosting, in one throwaway Wine prefix, and the interface tests' CJK glyph check;
# checks that the programs and the VST3 plugin import only Windows' own DLLs; then the installer (installed interactively and silently, upgraded, refused while Quillmar runs,
# uninstalled), and with the programs it installed, the renderer against the Linux one and the main window
# without an audio device on a private X server.
#
#   tests/windows/RunWindowsStage.sh <Linux quillmar-render>
#
# Prints the stage's time at the end; exits non-zero as soon as a step fails.
set -euo pipefail
linux_render=$(realpath "$1")
cd "$(dirname "$0")/../.."

started=$(date +%s)
scripts/build-windows installer quillmar-pack engine_tests processor_tests platform_tests app_tests plugin_host_tests ui_tests
built=$(date +%s)

wine_prefix=$(mktemp -d)
stop_wine() { WINEPREFIX="$wine_prefix" /usr/lib/wine/wineserver -k 2> /dev/null || true; rm -rf "$wine_prefix"; }
trap stop_wine EXIT
WINEPREFIX="$wine_prefix" tests/windows/RunUnderWine.sh wineboot --init > /dev/null 2>&1
# With the VST3 plugin of this build in JUCE's VST3 hosting (scan, parameters, state, the offline bounce
# against this build's renderer) and the CJK glyph check of the interface tests (in a prefix of its own).
(cd build-windows && WINEPREFIX="$wine_prefix" ctest --output-on-failure --parallel 2 \
    -R '^(windows\.(engine_tests|processor_tests|platform_tests|platform_quit_request|app_tests|app_tests_soak|app_tests_faults|plugin_host_tests|ui_cjk_glyphs)|platform\.user_locale_ja_JP|quillmar_pack\.end_to_end)$')

tests/windows/CheckImports.sh build-windows/app/Quillmar.exe build-windows/tools/render/quillmar-render.exe \
    build-windows/plugins/vst3/Quillmar.vst3/Contents/x86_64-win/Quillmar.vst3
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
setup=build-windows/Quillmar-$version-setup.exe
tests/windows/InstallerUnderWine.sh "$setup" build-windows/e2e_installer build-windows/installer-screenshots
installed=build-windows/e2e_installer/installed
tests/windows/CompareRender.py "$linux_render" "$installed/quillmar-render.exe" build-windows/render-comparison
tests/windows/WindowUnderWine.sh "$installed/Quillmar.exe" build-windows/e2e_window build-windows/ui-screenshots

finished=$(date +%s)
echo "Windows stage: $((finished - started)) s (cross build $((built - started)) s, tests under Wine $((finished - built)) s)"
