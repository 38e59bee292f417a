#!/usr/bin/env bash
# The Windows build's main window under Wine, end to end, on a private Xvfb server with no audio device.
#
#   WindowUnderWine.sh <Quillmar.exe> <work dir> <screenshot dir>
#
# In a fresh Wine prefix whose audio driver is switched off: starts Quillmar.exe, checks that its main
# window appears (550 pixels wide) with the first instance row and the editor drawn, takes a screenshot,
# opens the settings dialog from the gear button and closes it again, adds a second instance through the
# add button's menu, asks to remove it but answers "Cancel", and quits through the close button and the
# confirmation's "Quit". The settings file must
# then be in %APPDATA%\Quillmar and hold both instances; a second start must read it back (two rows
# drawn). Last, a start in a Japanese locale (ja_JP.UTF-8) must look different and is kept as a
# screenshot too. Exits 0 and prints PASS when all of that holds.
#
# Every process started here is stopped by its PID on exit, also on failure (Wine's server by its own
# command). Each step waits for the state it needs, never for a fixed time. The display is the first free
# one from :95 up, apart from the other tests' servers.
set -u

# Wine takes only absolute paths for its prefix.
app=$(realpath "$1") work=$(realpath -m "$2") shots=$(realpath -m "$3")
here=$(cd "$(dirname "$0")" && pwd)
app_tests=$(cd "$here/../app" && pwd)

rm -rf "$work"
mkdir -p "$work" "$shots"
source "$app_tests/EndToEndSupport.sh"

source "$here/WineSupport.sh"
start_wine_display 95

step "a fresh Wine prefix without an audio driver"
boot_wine_prefix
appdata=$(find "$WINEPREFIX/drive_c/users" -maxdepth 3 -type d -path '*/AppData/Roaming' ! -path '*/Public/*' | head -n 1)
[ -n "$appdata" ] || fail "the prefix has no user application-data folder"
settings="$appdata/Quillmar/Quillmar.settings"

app_pid="" window=""
app_windows() # [xdotool search options]: the visible windows of Wine that match all of them
{
    xdotool search --all --onlyvisible "$@" 2>/dev/null
}

window_size() # id: prints "width height" of a window that is on screen; fails otherwise
{
    xwininfo -id "$1" 2>/dev/null | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } /Map State: IsViewable/ { v = 1 }
                                         END { if (! v) exit 1; print w, h }'
}

find_main_window() # the visible window that is 550 pixels wide and more than 400 high
{
    # The thin windows of JUCE's drop shadow around it are as wide, but only 12 pixels high.
    local w width height
    for w in $(app_windows --name ''); do
        read -r width height <<< "$(window_size "$w")"
        if [ "${width:-0}" = 550 ] && [ "${height:-0}" -gt 400 ]; then
            window=$w
            return 0
        fi
    done
    return 1
}
main_window_or_exit() { find_main_window || ! kill -0 "$app_pid" 2>/dev/null; }

start_app() # locale
{
    window=""
    LANG=$1 LC_ALL="" "$loader" "$app" > "$work/app.log" 2>&1 &
    app_pid=$!
    pids+=("$app_pid")
    wait_until 60 "the main window of the application" main_window_or_exit
    [ -n "$window" ] && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the application exited at once"
    fail "the application runs but shows no main window"
}

instances_saved() # count
{
    [ "$(grep -oE 'type=("|&quot;)quillMAR' "$settings" 2>/dev/null | wc -l)" -eq "$1" ]
}

menu_is_open() { [ -n "$(app_windows --name '^menu$')" ]; }
menu_is_closed() { ! menu_is_open; }

box="" box_title=""
box_is_open() { box=$(app_windows --name "$box_title" | head -n 1); [ -n "$box" ]; }
wait_for_box() # title pattern: the system's message box (a task dialog) with that title
{
    box_title=$1
    wait_until 15 "a message box titled $1" box_is_open && return 0
    xwd -root -silent > "$work/no-box.xwd"
    python3 "$app_tests/xwd2png.py" "$work/no-box.xwd" "$shots/windows-no-box.png"
    fail "no message box titled $1 appeared"
}

press_box_button() # first|second: Wine's task dialog stacks its two buttons at the bottom, 31 pixels apart
{
    local width height
    read -r width height <<< "$(window_size "$box")"
    [ "$1" = first ] && xdotool mousemove --window "$box" $((width / 2)) $((height - 49)) click 1
    [ "$1" = second ] && xdotool mousemove --window "$box" $((width / 2)) $((height - 18)) click 1
    box_closed() { ! window_size "$box" > /dev/null; }
    wait_until 10 "the message box to close" box_closed || fail "the message box stayed open after its $1 button"
}

quit_through_close_button()
{
    # The window draws its own title bar: the close button is its rightmost button; "Quit" is the
    # confirmation's first button.
    xdotool mousemove --window "$window" 535 16 click 1
    wait_for_box 'Are you sure|よろしいですか'
    press_box_button first
    exits_cleanly 20 '"Quit"' windows-quit-failed
}

# 1. First start without an audio device: the window, the first row selected and the editor drawn.
step "first start"
start_app C.UTF-8
first_paint() { shows windows-main 2 34 100 98 bluish 3000 && [ "$(probe windows-main 130 50 400 360 distinct)" -gt 5000 ]; }
wait_until 30 "the first paint: the first row selected and the editor drawn" first_paint \
    || fail "the first row or the editor is not drawn"

# 2. Still usable: the settings dialog opens from the gear button and closes with Escape.
step "the settings dialog"
xdotool mousemove --window "$window" 19 16 click 1
dialog=""
find_dialog() { dialog=$(app_windows --name '^Settings$' | head -n 1); [ -n "$dialog" ]; }
wait_until 15 "the settings dialog" find_dialog || fail "the settings dialog did not open"
screenshot windows-settings "$dialog"
xdotool mousemove --window "$dialog" 100 100 click 1 key Escape
dialog_closed() { ! window_size "$dialog" > /dev/null; }
wait_until 10 "the settings dialog to close" dialog_closed || fail "Escape did not close the settings dialog"

# 3. A second instance through the add button (content (38, 385) + title bar 32) and its menu.
step "adding an instance"
xdotool mousemove --window "$window" 52 431 click 1
wait_until 10 "the add menu to open" menu_is_open || { screenshot windows-no-menu; fail "no popup menu opened"; }
xdotool key Down Return
wait_until 15 "the settings file to hold two instances" instances_saved 2 \
    || { screenshot windows-add-failed; fail "adding through the menu did not add an instance (settings: $settings)"; }

# 4. Removing it, but "Cancel" in the confirmation: both instances stay.
step "cancelling a removal"
xdotool mousemove --window "$window" 88 431 click 1
wait_for_box 'Remove'
press_box_button second

step "quitting"
quit_through_close_button
grep -q 'mainWindowState' "$settings" || fail "the window state was not saved in $settings"
instances_saved 2 || fail "the two instances were not saved (or \"Cancel\" removed one)"

# 5. The settings file the Windows build wrote is read back by it.
step "restart"
start_app C.UTF-8
wait_until 30 "the second row to be drawn after the restart" shows windows-restarted 2 134 100 98 distinct 200 \
    || fail "the second instance did not come back from the settings file"
quit_through_close_button

# 6. A Japanese locale: the same window with other texts.
step "Japanese"
start_app ja_JP.UTF-8
wait_until 30 "the Japanese window to be drawn" shows windows-japanese 2 34 100 98 bluish 3000 \
    || fail "the window is not drawn in the Japanese locale"
japanese_differs() { screenshot windows-japanese && ! cmp -s "$shots/windows-japanese.png" "$shots/windows-restarted.png"; }
wait_until 10 "the Japanese texts" japanese_differs || fail "the Japanese locale looks like the English one"
quit_through_close_button

echo "PASS: screenshots in $shots"
