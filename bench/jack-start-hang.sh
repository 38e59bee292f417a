#!/usr/bin/env bash
# How often the application fails to start on JACK: N times a private dummy JACK server (period 512, 48 kHz)
# starts afresh, then two headless copies of the application, each with settings of its own (the device
# "system", one instance, Full or Lite); a copy that has not opened its ports 20 s after it started counts
# as hung, and gdb's backtraces of all its threads are kept beside its log.
#
#   bench/jack-start-hang.sh <build folder> [starts, default 60] [--sync: the server's synchronous mode]
#
# Prints one line per hung copy, then "starts <N> hung <H>". The folders of runs with a hung copy are kept
# (their path is printed); the rest are removed.
set -u
build=$(cd "$1" && pwd) starts=${2:-60} sync=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qm-hang.XXXXXX)
source <(sed -n '/^app_settings()/,/^}/p' "$root/bench/block-timing.sh")
export JACK_DEFAULT_SERVER="qm_hang_$$" JACK_NO_AUDIO_RESERVATION=1
hung=0

for n in $(seq 1 "$starts"); do
    here=$(mktemp -d "$work/run.XXXX")
    jackd -R $sync --timeout 10000 -d dummy -r 48000 -p 512 > "$here/jackd.log" 2>&1 &
    server=$!
    for t in $(seq 50); do [ "$(timeout 5 jack_bufsize 2> /dev/null)" = 512 ] && break; sleep 0.2; done

    apps=() i=0 keep=0
    for model in full lite; do
        app_settings "$here/$model/config/Quillmar/Quillmar.settings" $i
        HOME=$here/$model/home XDG_CONFIG_HOME=$here/$model/config env -u DISPLAY -u WAYLAND_DISPLAY \
            "$build/app/Quillmar" > "$here/$model.log" 2>&1 &
        apps+=($!)
        ok=0
        for t in $(seq 100); do
            ports=$(timeout 5 jack_lsp 2> /dev/null) # jack_lsp can hang in its own close, as the copies did
            grep -q "in_1" <<< "$ports" && [ "$(grep -c ":out_1$" <<< "$ports")" -ge $((i + 1)) ] && { ok=1; break; }
            sleep 0.2
        done
        if [ $ok = 0 ]; then
            echo "start $n: $model opened no ports (kept $here)"
            timeout 30 gdb -p "${apps[-1]}" -batch -ex "thread apply all bt" 2>&1 | grep -E '^(Thread|#)' > "$here/$model.bt"
            kill -KILL "${apps[-1]}" # its message thread is stuck: a polite request would never be read
            hung=$((hung + 1)) keep=1
        fi
        i=$((i + 1))
    done

    kill "${apps[@]}" 2> /dev/null
    wait "${apps[@]}" 2> /dev/null
    kill $server
    wait $server 2> /dev/null
    [ $keep = 0 ] && rm -rf "$here"
done

rmdir "$work" 2> /dev/null
echo "starts $starts hung $hung"
