#!/usr/bin/env bash
# Runs a Windows program under Wine and passes its exit code on: RunUnderWine.sh PROGRAM.exe [ARGUMENT ...]
#
# CTest uses it as the cross build's emulator. It runs in $WINEPREFIX when the caller made one (and then
# removes it); otherwise in a throwaway prefix of its own, removed afterwards. Wine's diagnostics are off.
# Without a DISPLAY of the caller's, no X server is used at all: the prefix is set to Wine's null graphics
# driver, under which windows exist without being shown. (Wine's default then creates no window at all; JUCE's
# hidden message window is missing, and what another thread posts (timers, change messages from the audio
# thread) never reaches the message thread.)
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

# The desktop takes its driver when the server starts it: a prefix set now is restarted once. Callers that
# share a prefix between programs run in parallel run one program in it first (wineboot).
if [ -z "${DISPLAY:-}" ] && ! grep -qs '^"Graphics"="null"' "$WINEPREFIX/user.reg"; then
    "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f > /dev/null 2>&1
    "$server" -k 2> /dev/null
    "$server" -w 2> /dev/null
fi

"$loader" "$@"
code=$?

if [ -n "$own_prefix" ]; then
    "$server" -k 2> /dev/null
    "$server" -w 2> /dev/null
    rm -rf "$own_prefix"
fi
exit "$code"
