#!/usr/bin/env bash
# The application end to end, headless (no display), with its settings in a private home directory.
#
#   HeadlessEndToEnd.sh jack     <Quillmar> <qm_jack_probe> <work dir>
#       Starts a JACK server of its own (dummy driver, 48 kHz), starts the application with settings that
#       select the JACK device, plays a speech-like signal into the instance's input port, records its
#       output port, checks a second launch hands over and exits, stops the JACK server under it (the
#       application must keep running), then sends SIGTERM and checks the exit code and the saved settings.
#   HeadlessEndToEnd.sh nodevice <Quillmar> <qm_jack_probe> <work dir>
#       Starts the application with no audio server and empty settings: it must print one line saying it
#       runs headless and which device (or none) it opened, keep running, and quit cleanly on SIGINT.
#
# Every process started here is stopped by its PID on exit, also on failure.
set -u

mode=$1 app=$2 probe=$3 work=$4

rm -rf "$work"
mkdir -p "$work/home" "$work/config"

pids=()
cleanup()
{
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    # A client whose server went away first leaves its semaphore behind.
    [ -n "${JACK_DEFAULT_SERVER:-}" ] && rm -f /dev/shm/jack_sem.*_"$JACK_DEFAULT_SERVER"_* 2>/dev/null
    return 0
}
trap cleanup EXIT

fail()
{
    echo "FAIL: $*"
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }; done
    exit 1
}

export HOME="$work/home" XDG_CONFIG_HOME="$work/config"
unset DISPLAY WAYLAND_DISPLAY
# A server name of our own, for the server and every client; never the user's default server.
export JACK_DEFAULT_SERVER="qm_e2e_$$_$mode"
export JACK_NO_AUDIO_RESERVATION=1

settings="$XDG_CONFIG_HOME/Quillmar/Quillmar.settings"
headless_pattern='^\[Quillmar\] No display: running headless'

wait_until() # seconds, command...
{
    local limit=$1; shift
    for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
}

app_pid=""
start_app()
{
    # JUCE's single-instance lock is machine-wide: if another copy (another build's test) holds it, ours
    # hands over and exits at once. Try again until it is ours.
    for attempt in $(seq 10); do
        "$app" > "$work/app.log" 2>&1 &
        app_pid=$!
        pids+=("$app_pid")
        if wait_until 20 grep -q "$headless_pattern" "$work/app.log"; then
            return 0
        fi
        if kill -0 "$app_pid" 2>/dev/null; then
            fail "the application runs but never said it is headless"
        fi
        wait "$app_pid"
        echo "attempt $attempt: the application exited at once (another instance running?); retrying"
        sleep 3
    done
    fail "the application never started"
}

stop_app_and_check_exit() # [signal name, default TERM]
{
    local signal=${1:-TERM}
    kill -0 "$app_pid" 2>/dev/null || fail "the application stopped by itself"
    kill -"$signal" "$app_pid"
    wait_until 20 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "the application ignored SIG$signal"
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
        start_app
        check_one_headless_line 'with audio device'
        sleep 1
        stop_app_and_check_exit INT
        check_settings_file
        ;;

    jack)
        command -v jackd > /dev/null || fail "jackd is not installed (scripts/bootstrap installs jackd2)"
        # Synchronous mode: each cycle waits for every client, so a busy machine delays the audio instead
        # of dropping periods, and the pass-through comparison stays exact.
        jackd --no-realtime --sync --timeout 10000 -d dummy -r 48000 -p 1024 > "$work/jackd.log" 2>&1 &
        jackd_pid=$!
        pids+=("$jackd_pid")
        wait_until 10 jack_lsp > /dev/null 2>&1 || fail "the JACK server did not start"

        mkdir -p "$(dirname "$settings")"
        cat > "$settings" << 'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup" val="&lt;DEVICESETUP deviceType=&quot;JACK&quot; audioOutputDeviceName=&quot;system&quot; audioInputDeviceName=&quot;system&quot; audioDeviceRate=&quot;48000&quot; audioDeviceBufferSize=&quot;1024&quot;/&gt;"/>
</PROPERTIES>
EOF

        start_app
        check_one_headless_line 'JACK'

        find_port() { jack_lsp 2>/dev/null | grep -v '^system:' | grep -E ":$1\$" | head -n 1; }
        wait_until 10 bash -c "jack_lsp 2>/dev/null | grep -v '^system:' | grep -qE ':out_1\$'" || fail "the application has no JACK ports"
        in_port=$(find_port in_1)
        out_port=$(find_port out_1)
        echo "application ports: $in_port -> $out_port"

        "$probe" "$in_port" "$out_port" 3 > "$work/probe.log" 2>&1
        probe_rc=$?
        cat "$work/probe.log"
        [ "$probe_rc" -eq 0 ] || fail "the audio check failed"

        # A second launch hands over to the running one and exits by itself.
        "$app" > "$work/second.log" 2>&1 &
        second_pid=$!
        pids+=("$second_pid")
        wait_until 15 bash -c "! kill -0 $second_pid 2>/dev/null" || fail "a second launch kept running"
        wait "$second_pid" || fail "the second launch failed"
        ! grep -q "$headless_pattern" "$work/second.log" || fail "the second launch started a second host"

        # The audio server goes away under the running application: it keeps running, quits cleanly, and
        # keeps the device setup it was given. (SIGTERM: a server killed with SIGKILL leaves its entry in
        # JACK's shared registry, and after a few such runs no new server can start on the machine.)
        kill -TERM "$jackd_pid"
        wait "$jackd_pid" 2> /dev/null
        sleep 2
        kill -0 "$app_pid" 2> /dev/null || fail "the application died with the audio server"

        stop_app_and_check_exit
        check_settings_file
        grep -qE '(<|&lt;)DEVICESETUP deviceType=("|&quot;)JACK' "$settings" || fail "the device setup was not kept"
        ;;

    *)
        fail "unknown mode $mode"
        ;;
esac

echo "PASS"
