#!/usr/bin/env bash
# Runs a Windows program under Wine and passes its exit code on: RunUnderWine.sh PROGRAM.exe [ARGUMENT ...]
#
# CTest uses it as the cross build's emulator. It runs in $WINEPREFIX when the caller made one (and then
# removes it); otherwise in a throwaway prefix of its own, removed afterwards. Wine's diagnostics are off.
# Without a DISPLAY of the caller's, no X server is used at all.
set -u

loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64 || command -v wine) || { echo "Wine is not installed" >&2; exit 127; }
server=$(dirname "$loader")/wineserver
[ -x "$server" ] || server=wineserver

export WINEDEBUG=-all WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
own_prefix=""
if [ -z "${WINEPREFIX:-}" ]; then
    own_prefix=$(mktemp -d "${TMPDIR:-/tmp}/qm-wine.XXXXXX")
    export WINEPREFIX="$own_prefix"
fi

"$loader" "$@"
code=$?

if [ -n "$own_prefix" ]; then
    "$server" -k 2> /dev/null
    "$server" -w 2> /dev/null
    rm -rf "$own_prefix"
fi
exit "$code"
