#!/usr/bin/env bash
# What the "Quillmar microphone" costs the PipeWire daemon: its processor time (user + system, from
# /proc/<pid>/stat, every thread of the daemon, the plugin's analysis threads included) while speech plays
# into the default input and the virtual source is recorded, against the same graph with a pass-through
# filter in its place. Private, headless PipeWire and WirePlumber as in the tests; 48 kHz, quantum 1024.
#
#   bench/pipewire-cost.sh <build folder> [seconds, default 20]
#
# Prints one line per graph: the daemon's processor time as a percentage of one core.
set -u
build=$(cd "$1" && pwd) seconds=${2:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
source "$root/tests/app/EndToEndSupport.sh"
source "$root/tests/plugin/PipeWireSupport.sh"
py() { /usr/bin/python3 "$root/tests/plugin/pipewire_audio.py" "$@"; }

ticks()
{
    awk '{ print $14 + $15 }' "/proc/$pw_pid/stat"
}

measure() # name, drop-in text
{
    local name=$1 text=$2
    local dir=${name// /-}
    rm -rf "${work:?}/$dir"
    mkdir -p "$work/$dir"
    local outer=$work
    work=$work/$dir
    pw_setup 48000
    export LV2_PATH="$build/plugins/lv2"
    echo "$text" > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/50-under-test.conf"
    pw_start
    wait_until 30 "the filter's source" pw_node_exists under_test || fail "no source under test"

    # A file long enough for the whole measurement: the fixture, repeated.
    for _ in $(seq $((seconds / 5 + 3))); do cat "$root/tests/fixtures/dereverb/room_48000_input.s16"; done > "$work/long.s16"
    py wav "$work/long.s16" "$work/long.wav"
    pw-record --latency 1024 --target under_test --rate 48000 --channels 1 --format f32 "$work/rec.wav" > /dev/null 2>&1 &
    pids+=("$!")
    pw-play --latency 1024 --target 0 -P '{ node.name = qm_player }' "$work/long.wav" > /dev/null 2>&1 &
    pids+=("$!")
    wait_until 20 "the player" pw_node_exists qm_player || fail "no player"
    pw-link qm_player:output_MONO qm_test_mic:input_MONO || fail "could not link the player"
    sleep 2 # past the start
    local before after
    before=$(ticks)
    sleep "$seconds"
    after=$(ticks)
    echo "$name: $(/usr/bin/python3 -c "import os, sys; print(f'{100.0 * (int(sys.argv[2]) - int(sys.argv[1])) / os.sysconf(\"SC_CLK_TCK\") / float(sys.argv[3]):.1f} % of one core')" "$before" "$after" "$seconds")"
    cleanup
    pids=()
    work=$outer
}

filter()
{
    cat << EOF
context.modules = [ { name = libpipewire-module-filter-chain args = {
    filter.graph = { nodes = [ $1 ] }
    capture.props  = { node.name = "capture.under_test" audio.channels = 1 audio.position = [ MONO ] }
    playback.props = { node.name = "under_test" media.class = Audio/Source audio.channels = 1 audio.position = [ MONO ] }
} } ]
EOF
}

quillmar='{ type = lv2 name = quillmar plugin = "https://www.kelpstone.com/plugins/quillmar" control = { "model" = MODEL } }'
measure "pass-through" "$(filter '{ type = builtin name = copy label = copy }')"
measure "Quillmar Lite" "$(filter "${quillmar/MODEL/1}")"
measure "Quillmar Full" "$(filter "${quillmar/MODEL/0}")"
rm -rf "$work"
