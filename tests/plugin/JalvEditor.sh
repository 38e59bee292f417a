#!/usr/bin/env bash
# The plugin's editor embedded in jalv.gtk3 (through suil's X11-in-GTK wrapper), under a private Xvfb server
# (displays from :100 up) on a dummy JACK server: the window must show the editor, whose background is the
# palette's background colour over its whole 420 x 380 area; the screenshot is kept. jalv.gtk3 must quit
# cleanly on SIGTERM.
#
#   JalvEditor.sh <plugin folder> <URI> <work dir> <screenshot folder>
set -u

dir=$1 uri=$2 work=$3 shots=$4
here="$(cd "$(dirname "$0")" && pwd)"
app_tests="$here/../app"

rm -rf "$work"
mkdir -p "$work" "$shots"
source "$app_tests/EndToEndSupport.sh"
QM_XVFB_SOURCE=1 source "$app_tests/RunUnderXvfb.sh"

command -v jalv.gtk3 > /dev/null || fail "jalv.gtk3 is not installed (scripts/bootstrap installs jalv)"

unset WAYLAND_DISPLAY DISPLAY
export HOME="$work" LV2_PATH="$dir"
export JACK_DEFAULT_SERVER="qm_jalv_gui_$$"
export JACK_NO_AUDIO_RESERVATION=1
export NO_AT_BRIDGE=1 GTK_A11Y=none

step "Xvfb"
xvfb_pid=""
QM_XVFB_FIRST_DISPLAY=100 start_xvfb || fail "Xvfb did not start"
pids+=("$xvfb_pid")
echo "display $DISPLAY"

step "JACK server"
jackd --no-realtime --sync --timeout 10000 -d dummy -r 48000 -p 1024 > "$work/jackd.log" 2>&1 &
pids+=("$!")
jack_is_up() { jack_ports > /dev/null; }
wait_until 10 "the JACK server to answer jack_lsp" jack_is_up || fail "the JACK server did not start"

step "jalv.gtk3 with the plugin's own editor"
jalv.gtk3 -s -n qm_jalv_gui -x "$uri" > "$work/jalv.log" 2>&1 < /dev/null &
jalv_pid=$!
pids+=("$jalv_pid")
# jalv.gtk3's own window is named after the plugin; so may be the editor's window that it embeds. The host's
# window is the one that holds the others: the largest.
window=""
find_window()
{
    window=""
    local id size w h best=0
    for id in $(xdotool search --onlyvisible --name '^Quillmar' 2>/dev/null); do
        size=$(window_size "$id") || continue
        read -r w h <<< "$size"
        [ $((w * h)) -gt "$best" ] && { best=$((w * h)); window=$id; }
    done
    [ -n "$window" ]
}
wait_until 30 "jalv.gtk3's window" find_window || fail "jalv.gtk3 showed no window named Quillmar"
sleep 2 # the editor's first paint and the meters' first frames
find_window
xwininfo -id "$window" -tree | grep -E 'Window id|children|"' | head -n 8

xwd -id "$window" -silent > "$work/window.xwd" || fail "cannot dump the window"
read -r width height <<< "$(python3 "$app_tests/xwd2png.py" "$work/window.xwd" "$shots/plugin-editor-jalv.png")"
echo "window ${width}x$height, screenshot $shots/plugin-editor-jalv.png"
[ "$width" -ge 420 ] && [ "$height" -ge 380 ] || fail "the window is smaller than the editor (${width}x$height)"

# The editor's background (0x1c252c) must fill most of some 420 x 380 area: it is the plugin's editor at its
# own size, not a generic control panel.
background=$(python3 "$app_tests/pngprobe.py" "$shots/plugin-editor-jalv.png" 0 0 "$width" "$height" extent 1c252c)
echo "editor background spans $background"
read -r bw bh <<< "$background"
[ "$bw" -ge 400 ] && [ "$bh" -ge 360 ] || fail "the editor's background does not fill a 420 x 380 area (it spans $background)"

step "quit"
quit_cleanly "$jalv_pid" jalv.gtk3
echo "PASS"
