#!/usr/bin/env bash
# The product's version is CMake's PROJECT_VERSION and nothing else: every place that names a version
# says that one. Checks the built programs and the generated package files of a build, and the sources
# for a version left over from before.
#
#   tests/package/CheckVersion.sh <build folder>
#
# Needs the build's Quillmar, quillmar-render and package files (the default targets).
set -euo pipefail
build=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "version check: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no project version in $build/CMakeCache.txt"
echo "project version: $version"

# The About window and getApplicationVersion both show JUCE_APPLICATION_VERSION_STRING, which the build
# sets from PROJECT_VERSION: the application holds it as a string of its own.
strings -a "$build/app/Quillmar" | grep -xF "$version" > /dev/null || fail "the application does not hold the string $version"

first=$("$build/tools/render/quillmar-render" --version | head -n 1)
[ "$first" = "quillmar-render $version" ] || fail "quillmar-render --version says '$first'"

package="$build/app/package"
grep -q "^\.TH QUILLMAR 1 .*\"Quillmar $version\"" "$package/Quillmar.1" || fail "Quillmar.1 names another version"
if [ -f "$package/quillmar-render.1.gz" ]; then
    zcat "$package/quillmar-render.1.gz" | grep "^\.TH .*quillmar-render $version" > /dev/null \
        || fail "quillmar-render.1 names another version"
fi
grep -qF "<release version=\"$version\"" "$package/com.kelpstone.quillmar.metainfo.xml" \
    || fail "the AppStream file's release is not $version"
head -n 1 "$repo/app/linux/changelog" | grep -qF "quillmar ($version) " || fail "the changelog's newest entry is not $version"
grep -qF "set(CPACK_PACKAGE_VERSION \"$version\")" "$build/CPackConfig.cmake" || fail "the .deb is not version $version"

# The Windows installer and its metadata take PROJECT_VERSION (app/windows/CMakeLists.txt); the scripts
# and documents that name the installer's file use a pattern or read the version from the build.
! grep -rnE 'Quillmar-[0-9]+\.[0-9]+\.[0-9]+-setup' "$repo/README.md" "$repo/docs" "$repo/tests/windows" "$repo/scripts" \
    || fail "a file names the installer of one version (above); name it Quillmar-<version>-setup.exe or read the version"

# The version the sources named before the product's own.
if git -C "$repo" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    ! git -C "$repo" grep -nIE '(^|[^0-9.])0\.1\.0([^0-9]|$)' -- . ':!third_party' ':!tests/package/CheckVersion.sh' \
        || fail "0.1.0 is still named (above)"
fi
echo "every version is $version"
