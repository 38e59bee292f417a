#!/usr/bin/env bash
# The LV2 plugin in jalv, the console LV2 host, on a JACK server of its own (dummy driver): the JACK probe
# plays a speech-like signal into jalv's input port and records its output port, then jalv is asked to quit.
#
#   JalvEndToEnd.sh processes        <plugin folder> <URI> <qm_jack_probe> <work dir>
#       48 kHz, 10 s: the output is processed (not the input), finite and of sane level.
#   JalvEndToEnd.sh under_load       <plugin folder> <URI> <qm_jack_probe> <work dir>
#       as processes, with a busy loop on every processor meanwhile: jalv runs late now and then, never
#       ahead of real time, so the plugin must stay on real-time timing (it never says that the host runs
#       faster than real time, which in every case here would be wrong).
#   JalvEndToEnd.sh unsupported_rate <plugin folder> <URI> <qm_jack_probe> <work dir>
#       22.05 kHz, which the models do not support: the output equals the input, and the plugin says so.
#   JalvEndToEnd.sh garbage_state    <plugin folder> <URI> <qm_jack_probe> <work dir>
#       jalv restores a saved state whose plugin state is garbage: the plugin takes its defaults and processes.
#
# jalv must quit cleanly (exit code 0) on SIGTERM in every case. Every process started here is stopped by its
# PID on exit, also on failure.
set -u

mode=$1 dir=$2 uri=$3 probe=$4 work=$5

rm -rf "$work"
mkdir -p "$work"
source "$(dirname "$0")/../app/EndToEndSupport.sh"

command -v jalv > /dev/null || fail "jalv is not installed (scripts/bootstrap installs it)"
command -v jackd > /dev/null || fail "jackd is not installed (scripts/bootstrap installs jackd2)"

unset DISPLAY WAYLAND_DISPLAY
export HOME="$work" LV2_PATH="$dir"
# A server name of our own, for the server and every client; never the user's default server.
export JACK_DEFAULT_SERVER="qm_jalv_$$_$mode"
export JACK_NO_AUDIO_RESERVATION=1

rate=48000 seconds=3 state_options=()
case "$mode" in
    processes | under_load) seconds=10 ;;
    unsupported_rate) rate=22050 ;;
    garbage_state)
        # A state as jalv saves it, whose plugin state string is not a state the plugin ever wrote (a plain
        # literal: lilv hands it over as an atom:String, the type the plugin reads).
        mkdir -p "$work/state"
        cat > "$work/state/manifest.ttl" << EOF2
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
<state.ttl> a pset:Preset ; lv2:appliesTo <$uri> ; rdfs:seeAlso <state.ttl> .
EOF2
        cat > "$work/state/state.ttl" << EOF2
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
<> a pset:Preset ;
    lv2:appliesTo <$uri> ;
    state:state [ <$uri:StateString> "////garbage+state/AAAA" ] .
EOF2
        state_options=(-l "$work/state") ;;
    *) fail "unknown mode $mode" ;;
esac

step "JACK server (dummy, $rate Hz)"
# Synchronous mode: each cycle waits for every client, so a busy machine delays the audio instead of
# dropping periods, and the pass-through comparison stays exact.
jackd --no-realtime --sync --timeout 10000 -d dummy -r "$rate" -p 1024 > "$work/jackd.log" 2>&1 &
pids+=("$!")
jack_is_up() { jack_ports > /dev/null; }
wait_until 10 "the JACK server to answer jack_lsp" jack_is_up || fail "the JACK server did not start"

step "jalv"
# jalv reads commands from its standard input and stops at its end: give it a pipe that stays open.
mkfifo "$work/stdin"
exec 3<> "$work/stdin"
jalv -n qm_jalv -x "${state_options[@]}" "$uri" <&3 > "$work/jalv.log" 2>&1 &
jalv_pid=$!
pids+=("$jalv_pid")
jalv_has_ports() { jack_ports | grep -qx 'qm_jalv:audio_out_1'; }
wait_until 30 "jalv's JACK ports" jalv_has_ports || fail "jalv has no JACK ports"
in_port=$(jack_ports | grep -xE 'qm_jalv:audio_in_1' | head -n 1)
out_port=$(jack_ports | grep -xE 'qm_jalv:audio_out_1' | head -n 1)
echo "jalv ports: $in_port -> $out_port"
[ -n "$in_port" ] && [ -n "$out_port" ] || fail "jalv's audio ports not found: $(jack_ports | tr '\n' ' ')"

if [ "$mode" = under_load ]; then
    step "a busy loop on each of $(nproc) processors"
    for _ in $(seq "$(nproc)"); do
        bash -c 'while :; do :; done' &
        pids+=("$!")
    done
fi

step "the audio check ($seconds s)"
"$probe" "$in_port" "$out_port" "$seconds" > "$work/probe.log" 2>&1
probe_rc=$?
cat "$work/probe.log"
[ "$probe_rc" -eq 0 ] || fail "the audio check failed"
if [ "$mode" = unsupported_rate ]; then
    grep -q "pass-through" "$work/probe.log" || fail "the probe expected processing at $rate Hz"
    grep -qF "[Quillmar] Sample rate $rate Hz is not supported by the model" "$work/jalv.log" \
        || fail "the plugin did not say that $rate Hz is not supported"
else
    grep -q "expect processing" "$work/probe.log" || fail "the probe expected pass-through at $rate Hz"
fi

step "quit"
quit_cleanly "$jalv_pid" jalv
exec 3>&-
grep -iE 'error|assert' "$work/jalv.log" && fail "jalv's log reports an error"
grep -F "[Quillmar] The host runs faster than real time" "$work/jalv.log" \
    && fail "the plugin took jalv, a real-time host, for one running faster than real time"
echo "PASS"
