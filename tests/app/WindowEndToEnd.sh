#!/usr/bin/env bash
# The application with its main window, end to end, under a private Xvfb server on a dummy JACK server.
#
#   WindowEndToEnd.sh <Quillmar> <work dir> <screenshot dir>
#
# Starts the application with a fresh settings folder (holding only the JACK device choice), takes a
# screenshot of the main window (PNG in the screenshot dir) and checks its width and that the first
# instance row and the editor are drawn; adds a second instance through the add button's menu; checks
# that a second launch opens no second window; moves the window, quits through the confirmation,
# restarts and checks both instances, their channels and the window position came back; last, starts
# in diagnostic mode and takes a screenshot of the mask display.
#
# Every process started here is stopped by its PID on exit, also on failure.
set -u

app=$1 work=$2 shots=$3
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work/home" "$work/config" "$shots"

pids=()
cleanup()
{
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
}
trap cleanup EXIT

fail()
{
    echo "FAIL: $*"
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
    exit 1
}

wait_until() # seconds, command...
{
    local limit=$1; shift
    for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
}

export HOME="$work/home" XDG_CONFIG_HOME="$work/config"
unset WAYLAND_DISPLAY DISPLAY
export JACK_DEFAULT_SERVER="qm_win_e2e_$$"
export JACK_NO_AUDIO_RESERVATION=1
settings="$XDG_CONFIG_HOME/Quillmar/Quillmar.settings"

# A display of our own, with the atoms JUCE expects from a window manager.
QM_XVFB_SOURCE=1 source "$here/RunUnderXvfb.sh"
xvfb_pid=""
start_xvfb > "$work/xvfb.log" 2>&1
[ -n "$xvfb_pid" ] && pids+=("$xvfb_pid")
[ -n "${DISPLAY:-}" ] || fail "Xvfb did not start"

jackd --no-realtime --sync --timeout 10000 -d dummy -r 48000 -p 1024 > "$work/jackd.log" 2>&1 &
pids+=("$!")
wait_until 10 jack_lsp > /dev/null 2>&1 || sleep 2

mkdir -p "$(dirname "$settings")"
cat > "$settings" << 'XML'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup" val="&lt;DEVICESETUP deviceType=&quot;JACK&quot; audioOutputDeviceName=&quot;system&quot; audioInputDeviceName=&quot;system&quot; audioDeviceRate=&quot;48000&quot; audioDeviceBufferSize=&quot;1024&quot;/&gt;"/>
</PROPERTIES>
XML

app_pid="" window=""
find_main_window() # the visible window of the application that is 550 pixels wide
{
    local w
    for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
        if xwininfo -id "$w" 2>/dev/null | grep -qE 'Width: 550$'; then
            window=$w
            return 0
        fi
    done
    return 1
}

start_app() # [arguments]
{
    for attempt in $(seq 10); do
        "$app" "$@" > "$work/app.log" 2>&1 &
        app_pid=$!
        pids+=("$app_pid")
        if wait_until 20 find_main_window; then
            sleep 1.5 # the first paint
            return 0
        fi
        kill -0 "$app_pid" 2>/dev/null && fail "the application runs but shows no 550 pixels wide window"
        wait "$app_pid"
        echo "attempt $attempt: the application exited at once (another instance running?); retrying"
        sleep 3
    done
    fail "the application never started"
}

screenshot() # name
{
    xwd -id "$window" -silent > "$work/$1.xwd" || fail "xwd failed"
    python3 "$here/xwd2png.py" "$work/$1.xwd" "$shots/$1.png" || fail "could not convert the screenshot"
}

probe() # name x y w h question
{
    python3 "$here/pngprobe.py" "$shots/$1.png" "$2" "$3" "$4" "$5" "$6"
}

instances_saved() # count
{
    [ "$(grep -oE 'type=("|&quot;)quillMAR' "$settings" 2>/dev/null | wc -l)" -eq "$1" ]
}

quit_through_confirmation()
{
    kill -TERM "$app_pid" # the system's quit request: the same confirmation as the close button
    local box=""
    wait_until 10 bash -c "xdotool search --onlyvisible --pid $app_pid --name 'Are you sure' > '$work/box'" \
        && box=$(head -n 1 "$work/box")
    [ -n "$box" ] || { xwd -root -silent > "$work/no-box.xwd"; fail "no quit confirmation appeared"; }
    sleep 0.5
    # "Quit" is the first button, the one the return key presses.
    xdotool mousemove --window "$box" 10 10 click 1 key Return
    if ! wait_until 10 bash -c "! kill -0 $app_pid 2>/dev/null"; then
        xwd -root -silent > "$work/quit.xwd"
        python3 "$here/xwd2png.py" "$work/quit.xwd" "$shots/quit-failed.png"
        fail "the application did not quit after \"Quit\""
    fi
    wait "$app_pid"
    local code=$?
    [ "$code" -eq 0 ] || fail "exit code $code"
}

# 1. First start: one instance, the row and the editor drawn.
start_app
screenshot main-window
read -r width height <<< "$(python3 "$here/xwd2png.py" "$work/main-window.xwd" /dev/null)"
[ "$width" -eq 550 ] || fail "the main window is $width pixels wide"
[ "$height" -ge 452 ] || fail "the main window is only $height pixels high"
# The selected first row is highlighted in blue; the editor (right of the divider) is not empty.
[ "$(probe main-window 2 34 100 98 bluish)" -gt 3000 ] || fail "the first instance row is not drawn selected"
[ "$(probe main-window 130 50 400 360 distinct)" -gt 5000 ] || fail "the editor is not drawn"

# The settings dialog from the gear button: switch the device type to ALSA and back to JACK with the
# type chooser's menu (ALSA is listed first), then close it with its "Close" button.
xdotool mousemove --window "$window" 19 16 click 1
find_dialog() # the visible window of the application named "Settings", as large as the panel or a little more
{
    local w
    for w in $(xdotool search --onlyvisible --pid "$app_pid" --name '^Settings$' 2>/dev/null); do
        read -r dialog_w dialog_h <<< "$(xwininfo -id "$w" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')"
        if [ "$dialog_w" -ge 480 ] && [ "$dialog_w" -lt 500 ] && [ "$dialog_h" -ge 358 ]; then
            dialog=$w
            return 0
        fi
    done
    return 1
}
dialog=""
wait_until 10 find_dialog || fail "the settings dialog did not open"
sleep 1
xwd -id "$dialog" -silent > "$work/settings.xwd" && python3 "$here/xwd2png.py" "$work/settings.xwd" "$shots/settings-dialog.png" > /dev/null
# The panel sits at the bottom of the window, centred; its type chooser is at (154, 18, 302, 34).
panel_x=$(((dialog_w - 480) / 2)) panel_y=$((dialog_h - 358 - (dialog_w - 480) / 2))
xdotool mousemove --window "$dialog" $((panel_x + 300)) $((panel_y + 35)) click 1
sleep 0.7
xdotool key Up Return
sleep 2
xwd -id "$dialog" -silent > "$work/settings-alsa.xwd" && python3 "$here/xwd2png.py" "$work/settings-alsa.xwd" "$shots/settings-dialog-alsa.png" > /dev/null
xdotool mousemove --window "$dialog" $((panel_x + 300)) $((panel_y + 35)) click 1
sleep 0.7
xdotool key Down Return
sleep 2
jack_lsp 2>/dev/null | grep -q '^Quillmar:' || fail "the application is not a JACK client again after switching back from ALSA"
xdotool mousemove --window "$dialog" $((panel_x + 240)) $((panel_y + 326)) click 1 # "Close" at (206, 312, 68, 28)
wait_until 10 bash -c "! xwininfo -id $dialog 2>/dev/null | grep -q 'IsViewable'" || fail "\"Close\" did not close the settings dialog"

# 2. A second launch hands over and exits; no second window appears.
"$app" > "$work/second.log" 2>&1 &
second=$!
pids+=("$second")
wait_until 15 bash -c "! kill -0 $second 2>/dev/null" || fail "the second launch keeps running"
[ "$(xdotool search --onlyvisible --name '' 2>/dev/null | while read -r w; do xwininfo -id "$w" | grep -c 'Width: 550$'; done | paste -sd+ | bc)" -eq 1 ] \
    || fail "a second main window appeared"

# 3. Add a Full instance through the add button (content (38, 385) + title bar 32) and its menu.
xdotool mousemove --window "$window" 52 431 click 1
sleep 0.8
xdotool key Down Return
wait_until 10 instances_saved 2 || { screenshot add-menu-failed; fail "adding through the menu did not add an instance"; }
sleep 0.5
screenshot two-instances
[ "$(probe two-instances 2 134 100 98 distinct)" -gt 200 ] || fail "the second row is not drawn"

# 4. Move the window, quit through the confirmation; the position and both instances come back.
xdotool windowmove --sync "$window" 210 160
sleep 0.5
before=$(xwininfo -id "$window" | grep -E 'Absolute upper-left|Height')
quit_through_confirmation
grep -q 'mainWindowState' "$settings" || fail "the window state was not saved"
instances_saved 2 || fail "the two instances were not saved"

start_app
after=$(xwininfo -id "$window" | grep -E 'Absolute upper-left|Height')
[ "$before" = "$after" ] || fail "the window moved: before [$before] after [$after]"
screenshot restarted
[ "$(probe restarted 2 134 100 98 distinct)" -gt 200 ] || fail "the second row did not come back"
[ "$(grep -oE ' (input|output)=("|&quot;)0("|&quot;)' "$settings" | wc -l)" -eq 4 ] || fail "the channels were not kept"
quit_through_confirmation

# 5. Diagnostic mode shows the mask display instead of the controls.
start_app --diagnostic
sleep 1
screenshot diagnostic
[ "$(probe diagnostic 130 50 400 360 distinct)" -gt 5000 ] || fail "the diagnostic editor is not drawn"
cmp -s "$shots/diagnostic.png" "$shots/restarted.png" && fail "diagnostic mode looks like the ordinary window"
quit_through_confirmation

echo "PASS: screenshots in $shots"
