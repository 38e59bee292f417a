#!/usr/bin/env bash
# The package stage of scripts/test: makes the .deb from a Release build with CPack and checks it as a
# distribution would: lintian with no error and no warning (info tags are shown, not failed on),
# desktop-file-validate and appstreamcli on the installed files, and the layout, unpacked with dpkg -x
# into a throwaway root: every path in the table below is in the package and named in the README, nothing
# else is, and the stripped programs and plugins still run or export their entry points.
#
#   tests/package/CheckPackage.sh <Release build folder>
#
# Prints the stage's time at the end; exits non-zero as soon as a check fails.
set -euo pipefail
build=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
started=$(date +%s)

# What the package installs, as the README lists it: <kind> <absolute path>. Kinds: program (an executable
# file), lv2 (an LV2 bundle: Turtle and a library), vst3 (a VST3 bundle), file (a regular file).
layout=(
    "program /usr/bin/Quillmar"
    "program /usr/bin/quillmar-render"
    "lv2     /usr/lib/lv2/Quillmar.lv2"
    "vst3    /usr/lib/vst3/Quillmar.vst3"
    "file    /usr/share/applications/quillmar.desktop"
    "file    /usr/share/icons/hicolor/scalable/apps/quillmar.svg"
    "file    /usr/share/metainfo/com.kelpstone.quillmar.metainfo.xml"
    "file    /usr/share/man/man1/Quillmar.1.gz"
    "file    /usr/share/man/man1/quillmar-render.1.gz"
    "file    /usr/share/doc/quillmar/copyright"
    "file    /usr/share/doc/quillmar/changelog.gz"
    "file    /usr/share/quillmar/pipewire/quillmar-microphone.conf"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

# Everything the package installs, built if it is not yet.
cmake --build "$build" --parallel "$("$repo/scripts/build-jobs")" --target Quillmar quillmar-render plugins package_files > "$work/build.log" \
    || { cat "$work/build.log"; fail "the build failed"; }
(cd "$build" && cpack -G DEB -B "$work/out" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/quillmar_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single quillmar_*.deb"
deb=${debs[0]}
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"
packaged=$(date +%s)

# lintian: errors and warnings fail the stage. A tag that must stay is overridden in a file the package
# installs as /usr/share/lintian/overrides/quillmar, with its reason; --show-overrides lists those here.
lintian --fail-on error,warning --show-overrides --display-info "$deb" | tee "$work/lintian.log" \
    || fail "lintian found errors or warnings (above)"
linted=$(date +%s)

root="$work/root"
dpkg -x "$deb" "$root"

# desktop-file-validate prints hints and warnings without failing; any output is a finding here.
desktop_out=$(desktop-file-validate "$root/usr/share/applications/quillmar.desktop" 2>&1) || true
[ -z "$desktop_out" ] || { echo "$desktop_out"; fail "desktop-file-validate is not clean"; }
# The metainfo file alone (pedantic), then the installed tree, which also matches it with the desktop file.
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/com.kelpstone.quillmar.metainfo.xml" \
    || fail "appstreamcli validate is not clean"
appstreamcli validate-tree --no-net --pedantic "$root" || fail "appstreamcli validate-tree is not clean"

# The layout: each entry present as its kind, and named in the README.
for entry in "${layout[@]}"; do
    read -r kind path <<< "$entry"
    here="$root$path"
    grep -qF "\`$path\`" "$repo/README.md" || fail "$path is not named in README.md"
    case "$kind" in
        program)
            [ -f "$here" ] && [ -x "$here" ] || fail "$path is not an executable file" ;;
        lv2)
            [ -f "$here/manifest.ttl" ] && [ -f "$here/Quillmar.so" ] || fail "$path lacks its Turtle or library"
            [ ! -x "$here/Quillmar.so" ] || fail "$path/Quillmar.so is executable"
            nm -D --defined-only "$here/Quillmar.so" | grep -qw lv2_descriptor \
                || fail "$path/Quillmar.so does not export lv2_descriptor" ;;
        vst3)
            lib="$here/Contents/x86_64-linux/Quillmar.so"
            [ -f "$lib" ] && [ ! -x "$lib" ] || fail "$path lacks its library, or the library is executable"
            nm -D --defined-only "$lib" | grep -qw GetPluginFactory || fail "$lib does not export GetPluginFactory" ;;
        file)
            [ -f "$here" ] || fail "$path is not in the package" ;;
        *)
            fail "unknown kind '$kind' in the layout table" ;;
    esac
done

# Nothing else: every file of the package lies at or under an entry of the table.
while IFS= read -r file; do
    path=${file#"$root"}
    covered=0
    for entry in "${layout[@]}"; do
        read -r kind listed <<< "$entry"
        if [ "$path" = "$listed" ] || [[ "$path" == "$listed"/* ]]; then covered=1; break; fi
    done
    [ $covered -eq 1 ] || fail "the package holds $path, which the layout table (and the README) do not list"
done < <(find "$root" -type f -o -type l)

# The stripped programs still run: the renderer over a short file, and the plugin bundle as lilv reads it.
"$root/usr/bin/quillmar-render" --model lite "$repo/fuzz/corpus/fuzz_render_input/float_48k_mono.wav" \
    "$work/rendered.wav" > /dev/null || fail "the packaged quillmar-render does not render"
[ -s "$work/rendered.wav" ] || fail "the packaged quillmar-render wrote nothing"
uri=$(LV2_PATH="$root/usr/lib/lv2" lv2ls)
[ "$uri" = "https://www.kelpstone.com/plugins/quillmar" ] || fail "lv2ls on the packaged bundle lists '$uri'"
LV2_PATH="$root/usr/lib/lv2" lv2info "$uri" > /dev/null || fail "lv2info cannot read the packaged bundle"

finished=$(date +%s)
echo "Package stage: $((finished - started)) s (build and cpack $((packaged - started)) s," \
    "lintian $((linted - packaged)) s, the rest $((finished - linted)) s)"
