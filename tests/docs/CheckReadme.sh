#!/usr/bin/env bash
# The README's commands work as written from a fresh clone: runs each fenced shell block of README.md
# that follows a line "<!-- runnable -->", in a throwaway folder that looks like a built checkout (the
# source tree's files linked in, build/ linked to the build folder under test, the build's programs first
# on PATH for the commands written for the installed package, a throwaway home), and checks that the
# README's links to its own sections lead to headings and its package table names exactly the paths in
# tests/package/layout, the list CheckPackage.sh holds the package to.
#
#   tests/docs/CheckReadme.sh <source folder> <build folder>
#
# Exits non-zero at the first block that fails, naming it and showing its output.
set -euo pipefail
repo=$(realpath "$1")
build=$(realpath "$2")
readme="$repo/README.md"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "README check: $*" >&2; exit 1; }

# The runnable blocks, one file each: the marker, then (after blank lines) a fence opening a sh or bash
# block. A marker before anything else is an error, so a block is never skipped unnoticed.
mkdir "$work/blocks"
awk -v out="$work/blocks" '
    state == 0 && /^<!-- runnable -->[[:space:]]*$/ { state = 1; marker = NR; next }
    state == 1 && /^[[:space:]]*$/ { next }
    state == 1 && /^```(sh|bash)[[:space:]]*$/ { state = 2; n++; file = sprintf("%s/%03d-line-%d.sh", out, n, NR + 1); next }
    state == 1 { printf "the marker on line %d is not followed by a sh block\n", marker > "/dev/stderr"; bad = 1; exit }
    state == 2 && /^```[[:space:]]*$/ { close(file); state = 0; next }
    state == 2 { print > file; next }
    END {
        if (state == 1 && !bad) { printf "the marker on line %d is not followed by a sh block\n", marker > "/dev/stderr"; bad = 1 }
        if (state == 2) { printf "the block from line %d is not closed\n", marker > "/dev/stderr"; bad = 1 }
        exit bad
    }' "$readme" || fail "README.md's runnable markers are misplaced"
blocks=("$work"/blocks/*.sh)
[ -f "${blocks[0]}" ] || fail "README.md marks no block as runnable (<!-- runnable --> before a sh block)"

# A fresh clone, built: the checkout's top-level entries linked (not the VCS folder or other builds),
# build/ the build under test.
clone="$work/clone"
mkdir "$clone" "$work/home" "$work/tmp"
for entry in "$repo"/* "$repo"/.[!.]*; do
    [ -e "$entry" ] || continue
    name=$(basename "$entry")
    case "$name" in .git | build | build-*) continue ;; esac
    ln -s "$entry" "$clone/$name"
done
ln -s "$build" "$clone/build"

for block in "${blocks[@]}"; do
    line=$(basename "$block" .sh)
    line=${line#*-line-}
    if ! (cd "$clone" && env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
            TMPDIR="$work/tmp" PATH="$build/app:$build/tools/render:$build/tools:$PATH" \
            bash -euo pipefail "$block") > "$work/output" 2>&1; then
        echo "--- the block from README.md line $line:" >&2
        cat "$block" >&2
        echo "--- its output:" >&2
        cat "$work/output" >&2
        fail "the block from line $line fails"
    fi
    echo "README.md line $line: ok"
done

# Every link to a section of the README (](#anchor)) names a heading, as the anchor a Markdown renderer
# makes of it: lower case, punctuation dropped, spaces as hyphens.
grep -E '^#+ ' "$readme" | sed -E 's/^#+ +//' | tr '[:upper:]' '[:lower:]' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g' \
    | sort -u > "$work/anchors"
grep -oE '\]\(#[^)]+\)' "$readme" | sed -E 's/^\]\(#//; s/\)$//' | sort -u > "$work/links"
missing=$(comm -23 "$work/links" "$work/anchors")
[ -z "$missing" ] || fail "README.md links to sections it does not have: $(echo $missing)"

# The package table (the rows whose first cell is an absolute path) against tests/package/layout.
awk '/^### On Linux: the .deb package/ { inside = 1; next } inside && /^#/ { exit }
     inside && /^\| `\// { split($0, cell, "`"); print cell[2] }' "$readme" | sort > "$work/table"
[ -s "$work/table" ] || fail "README.md has no package table under \"### On Linux: the .deb package\""
grep -vE '^[[:space:]]*(#|$)' "$repo/tests/package/layout" | awk '{ print $2 }' | sort > "$work/layout"
if ! diff -u "$work/layout" "$work/table" > "$work/difference"; then
    cat "$work/difference" >&2
    fail "README.md's package table and tests/package/layout differ (- only in the layout, + only in the README)"
fi
echo "README.md package table: $(wc -l < "$work/table") paths, as tests/package/layout"
