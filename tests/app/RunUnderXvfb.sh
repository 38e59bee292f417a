#!/usr/bin/env bash
# Runs a command against a private Xvfb server that has the window-manager atoms JUCE expects.
#
#   RunUnderXvfb.sh <command> [arguments...]
#
# A bare server without a window manager lacks atoms that JUCE uses unchecked when it creates a window
# (WM_PROTOCOLS among them); xprop interns them by naming them, and -noreset keeps them after it exits.
# Sourced with QM_XVFB_SOURCE=1, it only defines start_xvfb for another script. QM_XVFB_FIRST_DISPLAY
# (default 90) is the first display number tried.
start_xvfb() # sets DISPLAY; the server's PID goes into xvfb_pid
{
    local dir number
    dir=$(mktemp -d)
    # The first free display from :90 up, away from :0, where JUCE processes without DISPLAY connect.
    # Xvfb writes the number once it accepts clients, or exits if the display is taken.
    local first=${QM_XVFB_FIRST_DISPLAY:-90}
    for number in $(seq "$first" $((first + 99))); do
        Xvfb ":$number" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3> "$dir/display" > "$dir/xvfb.log" 2>&1 &
        xvfb_pid=$!
        for _ in $(seq 100); do
            [ -s "$dir/display" ] && break
            kill -0 "$xvfb_pid" 2>/dev/null || break
            sleep 0.1
        done
        [ -s "$dir/display" ] && break
        kill -TERM "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
        xvfb_pid=""
    done
    [ -s "$dir/display" ] || { echo "Xvfb did not start on any display from :$first to :$((first + 99))"; cat "$dir/xvfb.log"; rm -rf "$dir"; return 1; }
    export DISPLAY=":$(head -n 1 "$dir/display")"
    rm -rf "$dir"
    local atom
    for atom in WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW _NET_WM_PING WM_CHANGE_STATE WM_STATE; do
        xprop -root -f "_QM_$atom" 32a -set "_QM_$atom" "$atom" || return 1
    done
}

if [ "${QM_XVFB_SOURCE:-0}" != 1 ]; then
    set -u
    xvfb_pid=""
    trap '[ -n "$xvfb_pid" ] && { kill -TERM "$xvfb_pid"; wait "$xvfb_pid"; } 2>/dev/null' EXIT
    start_xvfb || exit 1
    "$@"
    exit $?
fi
