# What the end-to-end scripts share; sourced after they set $work (their work directory, logs in it).
#
#   pids+=("$pid")              stop this process (by its PID) when the script exits, also on failure
#   private_dir                 a new private folder under /tmp (short, for sockets: a Unix socket's path
#                               may have at most 107 bytes, which a build folder's path can exceed), in
#                               $private_dir; removed when the script exits
#   fail <text>                 print FAIL with the time since the start and the logs' ends, then exit 1
#   wait_until <s> <what> <cmd> true once cmd succeeds (polled every 0.1 s); after s seconds, false, having
#                               printed what it waited for and how long
#   step <text>                 print what the script does next, with the time since the start (if the test
#                               runs out of time, the last such line says where it stood)
#   jack_ports                  the JACK server's ports, one a line; nothing if it does not answer in 5 s
#   app_windows [options]       the visible X windows of process $app_pid that match xdotool's search options
#   window_size <id>            "width height" of a window that is on screen; fails otherwise
#   quit_cleanly <pid> <name>   SIGTERM to a process started here; fail unless it exits with 0 within 10 s
#   screenshot <name> [window]  the main window ($window) or another as $shots/<name>.png
#   probe <name> x y w h q      pngprobe.py's answer to question q about a region of that screenshot
#   shows <name> x y w h q min  a fresh screenshot answers q above min
#   exits_cleanly <s> <after> <shot>  $app_pid exits with 0 within s seconds (after: what should have made
#                               it quit); otherwise a screenshot of the whole screen as $shots/<shot>.png
#   start_jackd                 a dummy JACK server at 48 kHz (synchronous mode) as $jackd_pid, log appended to
#                               $work/jackd.log; true once it answers jack_lsp (within 10 s)
#   jack_connections            the connections of the ports of every client but "system", "port peer" a line
#   jack_server_goes_and_returns <signal>   see below
qm_support_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
e2e_started=$(date +%s%N)

jack_settings() # file device: a settings file whose saved device set-up opens DEVICE on JACK at 48 kHz
{
    mkdir -p "$(dirname "$1")"
    cat > "$1" << XML
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup" val="&lt;DEVICESETUP deviceType=&quot;JACK&quot; audioOutputDeviceName=&quot;$2&quot; audioInputDeviceName=&quot;$2&quot; audioDeviceRate=&quot;48000&quot; audioDeviceBufferSize=&quot;1024&quot;/&gt;"/>
</PROPERTIES>
XML
}

elapsed_ms()
{
    echo $((($(date +%s%N) - e2e_started) / 1000000))
}

pids=()
private_dirs=()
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
    for dir in "${private_dirs[@]}"; do rm -rf "$dir"; done
    return 0
}
trap cleanup EXIT

private_dir()
{
    private_dir=$(mktemp -d /tmp/qm-e2e.XXXXXX) || { echo "FAIL: could not make a private folder under /tmp"; exit 1; }
    private_dirs+=("$private_dir")
}

step()
{
    echo "[$(elapsed_ms) ms] $*"
}

jack_ports()
{
    timeout 5 jack_lsp 2>/dev/null
}

fail()
{
    echo "FAIL at $(elapsed_ms) ms: $*"
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }; done
    exit 1
}

wait_until()
{
    local limit=$1 what=$2
    shift 2
    local start now
    start=$(date +%s%N)
    while :; do
        "$@" && return 0
        now=$(date +%s%N)
        [ $(((now - start) / 1000000)) -ge $((limit * 1000)) ] && break
        sleep 0.1
    done
    echo "waited $(((now - start) / 1000000)) ms (limit $limit s) for $what, in vain"
    return 1
}

# xdotool and xwininfo stop with an X error when a window closes while they look at it; their errors
# are dropped and the callers poll again.
app_windows()
{
    xdotool search --all --onlyvisible --pid "$app_pid" "$@" 2>/dev/null
}

window_size()
{
    xwininfo -id "$1" 2>/dev/null | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } /Map State: IsViewable/ { v = 1 }
                                         END { if (! v) exit 1; print w, h }'
}

quit_cleanly()
{
    local pid=$1 name=$2 rc
    kill -TERM "$pid"
    wait_until 10 "$name to exit after SIGTERM" bash -c "! kill -0 $pid 2>/dev/null" || fail "$name ignored SIGTERM"
    wait "$pid"
    rc=$?
    [ "$rc" -eq 0 ] || fail "$name exit code $rc after SIGTERM"
}

screenshot() # name [window, default the main window]
{
    xwd -id "${2:-$window}" -silent > "$work/$1.xwd" 2>/dev/null \
        && python3 "$qm_support_dir/xwd2png.py" "$work/$1.xwd" "$shots/$1.png" > /dev/null
}

probe() # name x y w h question
{
    python3 "$qm_support_dir/pngprobe.py" "$shots/$1.png" "$2" "$3" "$4" "$5" "$6"
}

shows() # name x y w h question minimum: a fresh screenshot of the main window answers above the minimum
{
    screenshot "$1" && [ "$(probe "$1" "$2" "$3" "$4" "$5" "$6")" -gt "$7" ]
}

exits_cleanly() # seconds after shot
{
    if ! wait_until "$1" "the application to exit after $2" bash -c "! kill -0 $app_pid 2>/dev/null"; then
        xwd -root -silent > "$work/$3.xwd"
        python3 "$qm_support_dir/xwd2png.py" "$work/$3.xwd" "$shots/$3.png"
        fail "the application did not quit after $2"
    fi
    wait "$app_pid"
    local code=$?
    [ "$code" -eq 0 ] || fail "exit code $code"
}

start_jackd()
{
    # Synchronous mode: each cycle waits for every client, so a busy machine delays the audio instead of
    # dropping periods, and the pass-through comparison stays exact.
    jackd --no-realtime --sync --timeout 10000 -d dummy -r 48000 -p 1024 >> "$work/jackd.log" 2>&1 &
    jackd_pid=$!
    pids+=("$jackd_pid")
    jack_is_up() { jack_ports > /dev/null; }
    wait_until 10 "the JACK server to answer jack_lsp" jack_is_up
}

jack_connections()
{
    timeout 5 jack_lsp -c 2>/dev/null | awk '/^[^ ]/ { port = $1 } /^ / { print port " " $1 }' | grep -v '^system:' | sort
}

# The JACK server ($jackd_pid) goes away under the running application ($app_pid, log $work/app.log) and
# comes back. With TERM it shuts down politely; with KILL it dies as in a crash, and the socket and
# semaphores it leaves behind are removed, as one cleans up after a crash. The application must keep
# running, log the loss ("Audio stopped: ...") once, and within 5 s of the server's return have its ports
# connected as they were ($wired_before, from jack_connections), log the return and pass audio again
# ($probe from $in_port to $out_port). A function while_server_is_away, if the caller defines one, runs
# once the loss is logged (the window test takes its screenshot there).
jack_server_goes_and_returns()
{
    local signal=$1 losses returns probe_rc
    step "the JACK server stops (SIG$signal)"
    losses=$(grep -c '^\[Quillmar\] Audio stopped: ' "$work/app.log")
    returns=$(grep -c '^\[Quillmar\] Audio is back: ' "$work/app.log")
    kill -"$signal" "$jackd_pid"
    wait_until 10 "the JACK server to exit" bash -c "! kill -0 $jackd_pid 2>/dev/null" || fail "the JACK server ignored SIG$signal"
    wait "$jackd_pid" 2> /dev/null
    [ "$signal" = KILL ] && rm -f /dev/shm/jack_sem.*_"$JACK_DEFAULT_SERVER"_* /dev/shm/jack_"$JACK_DEFAULT_SERVER"_*
    lost_logged() { [ "$(grep -c '^\[Quillmar\] Audio stopped: JACK "system" went away' "$work/app.log")" -gt "$losses" ]; }
    wait_until 10 "the loss in the log" lost_logged || fail "the application did not log the loss of the server"
    declare -F while_server_is_away > /dev/null && while_server_is_away "$signal"
    sleep 2 # the application must outlive its server by more than a moment, and try again meanwhile
    if ! kill -0 "$app_pid" 2> /dev/null; then
        wait "$app_pid"
        fail "the application died with the audio server (exit status $?)"
    fi
    [ "$(grep -c '^\[Quillmar\] Audio stopped: ' "$work/app.log")" -eq $((losses + 1)) ] || fail "the loss was logged more than once"

    step "the JACK server returns"
    start_jackd || fail "the JACK server did not start again"
    rewired() { [ "$(jack_connections)" = "$wired_before" ]; }
    wait_until 5 "the application's ports, connected as before" rewired \
        || fail "5 s after the server's return the connections are [$(echo $(jack_connections))], not [$(echo $wired_before)]"
    back_logged() { [ "$(grep -c '^\[Quillmar\] Audio is back: JACK "system" runs again' "$work/app.log")" -gt "$returns" ]; }
    wait_until 5 "the return in the log" back_logged || fail "the application did not log the return"
    step "the audio check after SIG$signal"
    "$probe" "$in_port" "$out_port" 2 > "$work/probe.log" 2>&1
    probe_rc=$?
    cat "$work/probe.log"
    [ "$probe_rc" -eq 0 ] || fail "no processed audio after the server came back from SIG$signal"
}
