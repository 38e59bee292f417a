#!/usr/bin/env bash
# The application end to end, headless (no display), with its settings in a private home directory.
#
#   HeadlessEndToEnd.sh jack     <Quillmar> <qm_jack_probe> <work dir>
#       Starts a JACK server of its own (dummy driver, 48 kHz), starts the application with settings that
#       select the JACK device, plays a speech-like signal into the instance's input port, records its
#       output port, stops the JACK server under it with SIGTERM and then with SIGKILL and starts it again
#       each time (the application must keep running, log the loss and the return, and within 5 s of the
#       server's return have its ports connected as before and pass audio again), then sends SIGTERM and
#       checks the exit code and the saved settings.
#   HeadlessEndToEnd.sh nodevice <Quillmar> <qm_jack_probe> <work dir>
#       Checks that --help and --version print and exit. Starts the application with no audio server and
#       empty settings: it must print one line saying it runs headless and which device (or none) it
#       opened (and none of the JACK library's errors), keep running, and quit cleanly on SIGINT.
#       Meanwhile a second launch with the same settings must hand over (the running copy hears of it)
#       and exit, and one with settings of its own must run beside it.
#
# Copies of the application with other settings (a user's, another test's) may run meanwhile.
#
# Every process started here is stopped by its PID on exit, also on failure.
set -u

mode=$1 app=$2 probe=$3 work=$4

rm -rf "$work"
mkdir -p "$work/home" "$work/config"
source "$(dirname "$0")/EndToEndSupport.sh"

export HOME="$work/home" XDG_CONFIG_HOME="$work/config"
unset DISPLAY WAYLAND_DISPLAY
# A server name of our own, for the server and every client; never the user's default server.
export JACK_DEFAULT_SERVER="qm_e2e_$$_$mode"
export JACK_NO_AUDIO_RESERVATION=1

settings="$XDG_CONFIG_HOME/Quillmar/Quillmar.settings"
headless_pattern='^\[Quillmar\] No display: running headless'

app_pid=""
start_app() # log name; sets app_pid
{
    "$app" > "$work/$1.log" 2>&1 &
    app_pid=$!
    pids+=("$app_pid")
    wait_until 20 "the application's headless line in $1.log" \
        bash -c "grep -q '$headless_pattern' '$work/$1.log' || ! kill -0 $app_pid 2>/dev/null"
    grep -q "$headless_pattern" "$work/$1.log" && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the application exited at once"
    fail "the application runs but never said it is headless"
}

stop_app_and_check_exit() # [signal name, default TERM]
{
    local signal=${1:-TERM}
    kill -0 "$app_pid" 2>/dev/null || fail "the application stopped by itself"
    kill -"$signal" "$app_pid"
    wait_until 20 "the application to exit after SIG$signal" bash -c "! kill -0 $app_pid 2>/dev/null" \
        || fail "the application ignored SIG$signal"
    wait "$app_pid"
    local rc=$?
    [ "$rc" -eq 0 ] || fail "exit code $rc after SIG$signal"
}

check_settings_file()
{
    [ -f "$settings" ] || fail "no settings file at $settings"
    [ ! -e "$HOME/.Quillmar" ] || fail "settings were written to ~/.Quillmar"
    grep -q 'name="instanceGraph"' "$settings" || fail "the settings file has no instance graph"
    # The settings file keeps XML values as child elements, or escaped when they are not XML.
    grep -qE '(<|&lt;)FILTERGRAPH' "$settings" || fail "the instance graph is not in the current format"
    grep -qE 'type=("|&quot;)quillMAR' "$settings" || fail "the instance graph holds no instance"
}

check_second_launch_hands_over() # with the running copy's settings
{
    "$app" > "$work/second.log" 2>&1 &
    local second=$!
    pids+=("$second")
    wait_until 15 "a second launch with the same settings to exit" bash -c "! kill -0 $second 2>/dev/null" \
        || fail "a second launch kept running"
    wait "$second" || fail "the second launch failed"
    ! grep -q "$headless_pattern" "$work/second.log" || fail "the second launch started a second host"
    grep -q '^\[Quillmar\] Already running with the settings in ' "$work/second.log" \
        || fail "the second launch did not say why it exits"
    # The hand-over reaches the running copy, which has no window to show.
    asked() { grep -q '^\[Quillmar\] Another launch asked for the window: running headless' "$work/app.log"; }
    wait_until 5 "the running copy to hear of the second launch" asked || fail "the second launch did not reach the running copy"
}

check_help_and_version() # print and exit at once, without a display, creating no settings
{
    local out rc
    out=$(timeout 10 "$app" --help 2>&1)
    rc=$?
    [ "$rc" -eq 0 ] || fail "--help exit code $rc"
    echo "$out" | grep -q '^Usage: Quillmar' || fail "--help printed: $out"
    out=$(timeout 10 "$app" --version 2>&1)
    rc=$?
    [ "$rc" -eq 0 ] || fail "--version exit code $rc"
    echo "$out" | grep -qE '^Quillmar [0-9]+\.[0-9]+\.[0-9]+$' || fail "--version printed: $out"
    [ ! -e "$settings" ] || fail "--help or --version wrote the settings"
}

check_one_headless_line() # expected device text
{
    local count
    count=$(grep -c "$headless_pattern" "$work/app.log")
    [ "$count" -eq 1 ] || fail "expected one headless line, found $count"
    grep "$headless_pattern" "$work/app.log" | grep -q "$1" || fail "the headless line does not name $1"
    grep "$headless_pattern" "$work/app.log"
}

case "$mode" in
    nodevice)
        # Without $XDG_CONFIG_HOME the settings go to ~/.config; Ctrl+C (SIGINT) quits like SIGTERM.
        unset XDG_CONFIG_HOME
        settings="$HOME/.config/Quillmar/Quillmar.settings"
        step "--help and --version"
        check_help_and_version

        step "start without a sound card"
        start_app app
        # libjack's complaints about the missing server ("Cannot connect to server socket ...") stay out.
        ! grep -qiE 'jack server|server socket|JackShm' "$work/app.log" || fail "the JACK library printed its errors"
        check_one_headless_line 'with audio device'

        # One process per settings folder: a second launch with the same settings hands over and exits,
        # while one with settings of its own runs beside the first.
        step "a second launch with the same settings"
        check_second_launch_hands_over
        step "a launch with other settings"
        first_pid=$app_pid
        export XDG_CONFIG_HOME="$work/other-config"
        start_app beside
        unset XDG_CONFIG_HOME
        kill -0 "$first_pid" 2>/dev/null || fail "the first copy stopped when one with other settings started"
        stop_app_and_check_exit TERM
        app_pid=$first_pid

        step "Ctrl+C"
        stop_app_and_check_exit INT
        check_settings_file
        ;;

    jack)
        command -v jackd > /dev/null || fail "jackd is not installed (scripts/bootstrap installs jackd2)"
        start_jackd || fail "the JACK server did not start"

        jack_settings "$settings" "system"

        step "start on the JACK server"
        start_app app
        check_one_headless_line 'JACK'

        app_has_ports() { jack_ports | grep -v '^system:' | grep -qE ':out_1$'; }
        find_port() { jack_ports | grep -v '^system:' | grep -E ":$1\$" | head -n 1; }
        wait_until 10 "the application's JACK ports" app_has_ports || fail "the application has no JACK ports"
        in_port=$(find_port in_1)
        out_port=$(find_port out_1)
        echo "application ports: $in_port -> $out_port"

        step "the audio check"
        "$probe" "$in_port" "$out_port" 3 > "$work/probe.log" 2>&1
        probe_rc=$?
        cat "$work/probe.log"
        [ "$probe_rc" -eq 0 ] || fail "the audio check failed"

        # The audio server goes away under the running application, stopped politely and as in a crash,
        # and comes back (EndToEndSupport.sh).
        wired_before=$(jack_connections)
        echo "connections: $(echo $wired_before)"
        [ -n "$wired_before" ] || fail "the application's ports are not connected"
        jack_server_goes_and_returns TERM
        jack_server_goes_and_returns KILL
        grep '^\[Quillmar\] Audio ' "$work/app.log"

        step "quit"
        stop_app_and_check_exit
        check_settings_file
        grep -qE '(<|&lt;)DEVICESETUP deviceType=("|&quot;)JACK' "$settings" || fail "the device setup was not kept"
        ;;

    *)
        fail "unknown mode $mode"
        ;;
esac

echo "PASS"
