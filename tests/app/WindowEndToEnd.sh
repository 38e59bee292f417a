#!/usr/bin/env bash
# The application with its main window, end to end, under a private Xvfb server on a dummy JACK server.
#
#   WindowEndToEnd.sh <Quillmar> <work dir> <screenshot dir> <qm_jack_probe>
#
# Starts the application with a fresh settings folder (holding only the JACK device choice), takes a
# screenshot of the main window (PNG in the screenshot dir) and checks its width and that the first
# instance row and the editor are drawn; checks that audio passes, that the title says "Audio stopped"
# while the JACK server is away (screenshot audio-stopped.png) and that the audio comes back with the
# server, after SIGTERM and after SIGKILL; adds a second instance through the add button's menu; checks
# that a second launch opens no second window; moves the window, quits through the confirmation,
# restarts and checks both instances, their channels and the window position came back; last, starts
# in diagnostic mode and takes a screenshot of the mask display.
#
# Every process started here is stopped by its PID on exit, also on failure. Each step waits for the
# state it needs (a window on screen, a menu open, a row drawn), never for a fixed time; a display
# numbered from :90 up keeps programs that fall back to ":0" without DISPLAY off it.
set -u

app=$1 work=$2 shots=$3 probe=$4
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work/home" "$work/config" "$shots"
source "$here/EndToEndSupport.sh"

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

start_jackd || fail "the JACK server did not start"
is_jack_client() { jack_ports | grep -q '^Quillmar:'; }
is_not_jack_client() { ! is_jack_client; }

jack_settings "$settings" "system"

app_pid="" window=""
find_main_window() # the visible window of the application that is 550 pixels wide
{
    local w
    for w in $(app_windows); do
        if [ "$(window_size "$w" | cut -d ' ' -f 1)" = 550 ]; then
            window=$w
            return 0
        fi
    done
    return 1
}

main_window_or_exit() { find_main_window || ! kill -0 "$app_pid" 2>/dev/null; }

start_app() # [arguments]
{
    window=""
    "$app" "$@" > "$work/app.log" 2>&1 &
    app_pid=$!
    pids+=("$app_pid")
    wait_until 30 "a 550 pixels wide window of the application" main_window_or_exit
    [ -n "$window" ] && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the application exited at once"
    fail "the application runs but shows no 550 pixels wide window"
}

menu_is_open() { [ -n "$(app_windows --name '^menu$')" ]; }
menu_is_closed() { ! menu_is_open; }

choose_from_menu() # keys...: once the popup menu is on screen, type the keys into it
{
    wait_until 10 "the popup menu to open" menu_is_open || { screenshot no-menu; fail "no popup menu opened"; }
    xdotool key "$@"
    wait_until 10 "the popup menu to close" menu_is_closed || fail "the popup menu stayed open after: $*"
}

instances_saved() # count
{
    [ "$(grep -oE 'type=("|&quot;)quillMAR' "$settings" 2>/dev/null | wc -l)" -eq "$1" ]
}

quit_through_confirmation()
{
    kill -TERM "$app_pid" # the system's quit request: the same confirmation as the close button
    local box=""
    quit_box_is_open() { box=$(app_windows --name 'Are you sure' | head -n 1); [ -n "$box" ]; }
    wait_until 10 "the quit confirmation" quit_box_is_open \
        || { xwd -root -silent > "$work/no-box.xwd"; fail "no quit confirmation appeared"; }
    # "Quit" is the first button, the one the return key presses.
    xdotool mousemove --window "$box" 10 10 click 1 key Return
    exits_cleanly 10 '"Quit"' quit-failed
}

# 1. First start: one instance, the row and the editor drawn.
step "first start"
start_app
first_paint() { shows main-window 2 34 100 98 bluish 3000 && [ "$(probe main-window 130 50 400 360 distinct)" -gt 5000 ]; }
wait_until 20 "the first paint: the first row selected and the editor drawn" first_paint
read -r width height <<< "$(python3 "$here/xwd2png.py" "$work/main-window.xwd" /dev/null)"
[ "$width" -eq 550 ] || fail "the main window is $width pixels wide"
[ "$height" -ge 452 ] || fail "the main window is only $height pixels high"
# The selected first row is highlighted in blue; the editor (right of the divider) is not empty.
[ "$(probe main-window 2 34 100 98 bluish)" -gt 3000 ] || fail "the first instance row is not drawn selected"
[ "$(probe main-window 130 50 400 360 distinct)" -gt 5000 ] || fail "the editor is not drawn"

# The settings dialog from the gear button: switch the device type to ALSA and back to JACK with the
# type chooser's menu (ALSA is listed first), then close it with its "Close" button.
step "the settings dialog"
xdotool mousemove --window "$window" 19 16 click 1
dialog="" dialog_w=0 dialog_h=0
find_dialog() # the visible window of the application named "Settings", as large as the panel or a little more
{
    local w
    for w in $(app_windows --name '^Settings$'); do
        read -r dialog_w dialog_h <<< "$(window_size "$w")"
        if [ "${dialog_w:-0}" -ge 480 ] && [ "$dialog_w" -lt 500 ] && [ "${dialog_h:-0}" -ge 358 ]; then
            dialog=$w
            return 0
        fi
    done
    return 1
}
wait_until 10 "the settings dialog" find_dialog || fail "the settings dialog did not open"
# The panel fills the window: its type chooser is at (154, 18, 302, 34) from the top, its "Close" button
# at (206, 312, 68, 28) in a panel 358 high, that is, anchored to the bottom.
chooser_x=$(((dialog_w - 480) / 2 + 300)) chooser_y=35
close_x=$(((dialog_w - 480) / 2 + 240)) close_y=$((dialog_h - 358 + 326))
chooser_drawn() { screenshot settings-dialog "$dialog" && [ "$(probe settings-dialog $((chooser_x - 146)) 18 302 34 distinct)" -gt 200 ]; }
wait_until 10 "the device type chooser to be drawn" chooser_drawn || fail "the settings panel is not drawn"

choose_device_type() # keys that pick the type in the chooser's menu
{
    xdotool mousemove --window "$dialog" "$chooser_x" "$chooser_y" click 1
    choose_from_menu "$@"
}
step "device type ALSA"
choose_device_type Up Return
wait_until 15 "the application to leave the JACK server for ALSA" is_not_jack_client \
    || fail "choosing ALSA did not close the JACK device"
screenshot settings-dialog-alsa "$dialog"
step "device type JACK"
choose_device_type Down Return
wait_until 15 "the application to be a JACK client again" is_jack_client \
    || fail "the application is not a JACK client again after switching back from ALSA"
xdotool mousemove --window "$dialog" "$close_x" "$close_y" click 1
dialog_closed() { ! window_size "$dialog" > /dev/null; }
wait_until 10 "the settings dialog to close" dialog_closed || fail "\"Close\" did not close the settings dialog"

# The audio passes; the JACK server goes away and comes back (EndToEndSupport.sh). Meanwhile the title
# bar names the loss in red, and the rows' meters fall silent.
step "the audio check"
in_port=Quillmar:in_1 out_port=Quillmar:out_1
wait_until 10 "the application's ports to be connected" bash -c "jack_lsp -c 2>/dev/null | grep -q '^   Quillmar:in_1'" \
    || fail "the application's ports are not connected"
"$probe" "$in_port" "$out_port" 2 > "$work/probe.log" 2>&1 || { cat "$work/probe.log"; fail "the audio check failed"; }
cat "$work/probe.log"
wired_before=$(jack_connections)
title_is_red() { screenshot "audio-stopped-$1" && [ "$(probe "audio-stopped-$1" 35 3 428 26 reddish)" -gt 100 ]; }
while_server_is_away()
{
    wait_until 10 "the title bar to say that the audio stopped" title_is_red "$1" || fail "the title bar does not show the loss"
    [ "$1" = TERM ] && cp "$shots/audio-stopped-TERM.png" "$shots/audio-stopped.png"
    return 0
}
jack_server_goes_and_returns TERM
jack_server_goes_and_returns KILL
title_is_back() { screenshot audio-back && [ "$(probe audio-back 35 3 428 26 reddish)" -eq 0 ]; }
wait_until 10 "the title bar to name the device again" title_is_back || fail "the title bar still shows the loss"

# 2. A second launch hands over and exits; no second window appears.
step "a second launch"
"$app" > "$work/second.log" 2>&1 &
second=$!
pids+=("$second")
wait_until 15 "a second launch with the same settings to exit" bash -c "! kill -0 $second 2>/dev/null" \
    || fail "the second launch keeps running"
main_windows=0
count_main_windows() # on the whole display; fails when a window closed while xdotool listed them
{
    local list w
    list=$(xdotool search --onlyvisible --name '' 2>/dev/null) || return 1
    main_windows=0
    for w in $list; do
        [ "$(window_size "$w" | cut -d ' ' -f 1)" = 550 ] && main_windows=$((main_windows + 1))
    done
    return 0
}
wait_until 5 "a complete list of the display's windows" count_main_windows || fail "could not list the windows"
[ "$main_windows" -eq 1 ] || fail "$main_windows main windows on the display"
# The hand-over: the running copy brings its window to the front.
raised() { grep -q '^\[Quillmar\] Another launch asked for the window: bringing it to the front' "$work/app.log"; }
wait_until 5 "the running copy to bring its window to the front" raised || fail "the second launch did not reach the running copy"

# 3. Add a Full instance through the add button (content (38, 385) + title bar 32) and its menu.
step "adding an instance"
xdotool mousemove --window "$window" 52 431 click 1
choose_from_menu Down Return
wait_until 10 "the settings file to hold two instances" instances_saved 2 \
    || { screenshot add-menu-failed; fail "adding through the menu did not add an instance"; }
wait_until 10 "the second row to be drawn" shows two-instances 2 134 100 98 distinct 200 \
    || fail "the second row is not drawn"

# 4. Move the window, quit through the confirmation; the position and both instances come back. (The
# application reads the move before the click on "Quit": X delivers its events in order.)
step "moving the window and quitting"
timeout 10 xdotool windowmove --sync "$window" 210 160 || fail "the window did not move to (210, 160) within 10 s"
place() { xwininfo -id "$window" 2>/dev/null | grep -E 'Absolute upper-left|Height'; }
before=$(place)
quit_through_confirmation
grep -q 'mainWindowState' "$settings" || fail "the window state was not saved"
instances_saved 2 || fail "the two instances were not saved"

step "restart"
start_app
at_saved_place() { [ "$(place)" = "$before" ]; }
wait_until 10 "the window at its saved place" at_saved_place || fail "the window moved: before [$before] after [$(place)]"
wait_until 20 "the second row to be drawn after the restart" shows restarted 2 134 100 98 distinct 200 \
    || fail "the second row did not come back"
[ "$(grep -oE ' (input|output)=("|&quot;)0("|&quot;)' "$settings" | wc -l)" -eq 4 ] || fail "the channels were not kept"
quit_through_confirmation

# 5. Diagnostic mode shows the mask display instead of the controls.
step "diagnostic mode"
start_app --diagnostic
wait_until 20 "the diagnostic editor to be drawn" shows diagnostic 130 50 400 360 distinct 5000 \
    || fail "the diagnostic editor is not drawn"
cmp -s "$shots/diagnostic.png" "$shots/restarted.png" && fail "diagnostic mode looks like the ordinary window"
quit_through_confirmation

echo "PASS: screenshots in $shots"
