# What the end-to-end scripts share; sourced after they set $work (their work directory, logs in it).
#
#   pids+=("$pid")              stop this process (by its PID) when the script exits, also on failure
#   fail <text>                 print FAIL with the time since the start and the logs' ends, then exit 1
#   wait_until <s> <what> <cmd> true once cmd succeeds (polled every 0.1 s); after s seconds, false, having
#                               printed what it waited for and how long
#   step <text>                 print what the script does next, with the time since the start (if the test
#                               runs out of time, the last such line says where it stood)
#   jack_ports                  the JACK server's ports, one a line; nothing if it does not answer in 5 s
#   app_windows [options]       the visible X windows of process $app_pid that match xdotool's search options
#   window_size <id>            "width height" of a window that is on screen; fails otherwise
e2e_started=$(date +%s%N)

elapsed_ms()
{
    echo $((($(date +%s%N) - e2e_started) / 1000000))
}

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
