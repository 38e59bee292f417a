#!/usr/bin/env bash
# The package stage of scripts/test: makes the .deb from a Release build with CPack and checks it as a
# distribution would: lintian with no error and no warning (info tags are shown, not failed on),
# desktop-file-validate and appstreamcli on the installed files, and the layout, unpacked with dpkg -x
# into a throwaway root: every path in tests/package/layout is in the package and named in the README, nothing
# else is, and the stripped programs and plugins still run or export their entry points. The package
# depends on every library the programs open at run time (their strings name them), and apt-get resolves
# its dependencies here.
#
#   tests/package/CheckPackage.sh <Release build folder>
#
# Prints the stage's time at the end; exits non-zero as soon as a check fails.
set -euo pipefail
build=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
started=$(date +%s)

# What the package installs, as the README's package table lists it (tests/package/layout).
mapfile -t layout < <(grep -vE '^[[:space:]]*(#|$)' "$repo/tests/package/layout")
[ ${#layout[@]} -gt 0 ] || { echo "package check: tests/package/layout lists nothing" >&2; exit 1; }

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

# The libraries the programs and plugins open at run time (JUCE's dlopen of X11 and JACK), which the
# dependency scan cannot see: every library name in their strings that no ELF header of theirs names
# must belong to a package the .deb depends on (JACK: recommends, since ALSA works without it). The
# libraries are looked up in the packages installed on this machine.
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
binaries=("$root/usr/bin/Quillmar" "$root/usr/lib/lv2/Quillmar.lv2/Quillmar.so" "$root/usr/lib/vst3/Quillmar.vst3/Contents/x86_64-linux/Quillmar.so")
needed=$(for b in "${binaries[@]}"; do readelf -d "$b" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'; done | sort -u)
opened=$(for b in "${binaries[@]}"; do strings -a "$b"; done | grep -E '^lib[A-Za-z0-9_+-]+\.so(\.[0-9]+)*$' | sort -u | comm -23 - <(echo "$needed"))
[ -n "$opened" ] || fail "no library opened at run time was found in the programs' strings"
names_package() { grep -qE "(^|[ ,|])$1([ ,|(]|$)" <<< "$2"; }
for library in $opened; do
    # The name JUCE tries first may be the unversioned development link (libjack.so): the library
    # behind it is the versioned one next in the list.
    [[ "$library" == *.so ]] && grep -qxF "$library.0" <<< "$opened" && continue
    owner=$(dpkg -S "*/$library" 2>/dev/null | grep -v -- '-dev:' | head -n 1 | cut -d: -f1)
    [ -n "$owner" ] || fail "no installed package holds $library, which the programs open; install it to check the package"
    if [[ "$library" == libjack* ]]; then
        names_package "$owner" "$recommends" || fail "$library ($owner) is opened at run time but not recommended"
    else
        names_package "$owner" "$depends" || fail "$library ($owner) is opened at run time but the package does not depend on it"
    fi
    echo "opened at run time: $library ($owner)"
done
names_package fontconfig-config "$depends" && names_package fonts-dejavu-core "$depends" \
    || fail "the package does not depend on fontconfig's configuration and a font"

# apt resolves every dependency of the package on this machine (a simulation: nothing is installed).
apt-get install --simulate --no-install-recommends "$deb" > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get cannot install the package"; }
grep -q '^Inst quillmar ' "$work/apt.log" || { cat "$work/apt.log"; fail "apt-get would not install the package"; }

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
            fail "unknown kind '$kind' in tests/package/layout" ;;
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
    [ $covered -eq 1 ] || fail "the package holds $path, which tests/package/layout (and the README) do not list"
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
