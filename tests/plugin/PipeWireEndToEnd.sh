#!/usr/bin/env bash
# The repository's PipeWire drop-in (the "Quillmar microphone") in a private, headless PipeWire with
# WirePlumber, the drop-in pointing at the built plugin. A test microphone is the default input; the
# reverberant speech fixture is played into it, and one recorder takes, in the same graph cycles, the test
# microphone, the Quillmar microphone and the source of a pass-through filter made the same way.
#
#   PipeWireEndToEnd.sh <case> <plugin folder> <drop-in> <quillmar-render> <fixture folder> <work dir>
#
#   processes         48 kHz, the drop-in as it ships: the daemon survives, the source is finite, processed (not
#                     the input), and as late as the pass-through filter's, no later. Its SI-SDR gain on the
#                     fixture is printed beside quillmar-render --timing worker's; at the quantum of 1024
#                     frames the plugin analyses on the audio thread (its blocks are longer than a hop), which
#                     gains more than the worker timing (bench/block-timing.sh), and the gain must be within
#                     3 dB of the renderer's (lost or repeated blocks and results applied to the wrong frames
#                     fall far lower)
#   unsupported_rate  the graph at 22.05 kHz, which the models do not support: the audio passes through
#                     unchanged, and the plugin says so in PipeWire's log
#   quantum           the quantum forced from 64 to 2048 frames while audio flows: no silence, processed
#   restart           the daemon restarted while a recording runs: it comes back with the source, which
#                     processes again
#   follows_default   a second microphone made the default input: the filter is fed from it instead
#   bad_values        a drop-in with model 7 and amount 500 %: the nearest values are used (and logged),
#                     the audio is processed
#
# Every process started here is stopped by its PID on exit, also on failure.
set -u

mode=$1 plugins=$2 dropin=$3 render=$4 fixtures=$5 work=$6
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
source "$here/../app/EndToEndSupport.sh"
source "$here/PipeWireSupport.sh"
py() { /usr/bin/python3 "$here/pipewire_audio.py" "$@"; }

for tool in pipewire wireplumber dbus-daemon pw-cli pw-link pw-record pw-play pw-metadata pw-jack jack_bufsize; do
    command -v "$tool" > /dev/null || fail "$tool is not installed (scripts/bootstrap installs pipewire, pipewire-bin, pipewire-jack, wireplumber, dbus, jackd2)"
done

rate=48000
[ "$mode" = unsupported_rate ] && rate=22050
pw_setup "$rate"
export LV2_PATH
LV2_PATH=$(cd "$plugins" && pwd)

# The repository's drop-in, as a user installs it; only the values a case is about are changed.
case "$mode" in
    bad_values) sed -e 's/"model"  = 0/"model"  = 7/' -e 's/"amount" = 100/"amount" = 500/' "$dropin" ;;
    *) cat "$dropin" ;;
esac > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/quillmar-microphone.conf"
case "$mode" in
    bad_values) expected='"model"  = 7' ;;
    *) expected='"amount" = 100' ;;
esac
grep -qF "$expected" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/quillmar-microphone.conf" \
    || fail "the drop-in does not have the settings this test changes"

# The same graph with a pass-through filter, for the latency comparison.
cat > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/20-qm-pass-through.conf" << 'EOF'
context.modules = [
    {   name = libpipewire-module-filter-chain
        args = {
            node.description = "Pass-through"
            filter.graph = { nodes = [ { type = builtin name = copy label = copy } ] }
            capture.props  = { node.name = "capture.qm_pass_through" node.passive = true audio.channels = 1 audio.position = [ MONO ] }
            playback.props = { node.name = "qm_pass_through" media.class = Audio/Source audio.channels = 1 audio.position = [ MONO ] }
        }
    }
]
EOF

if [ "$mode" = follows_default ]; then
    cat > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/11-qm-second-mic.conf" << 'EOF'
context.objects = [
    {   factory = adapter
        args = { factory.name = support.null-audio-sink node.name = "qm_second_mic" node.description = "Second microphone"
                 media.class = "Audio/Source/Virtual" audio.channels = 1 audio.position = [ MONO ] priority.session = 100 }
    }
]
EOF
fi

step "PipeWire, WirePlumber ($rate Hz)"
pw_start
wait_until 30 "the Quillmar microphone node" pw_node_exists quillmar_microphone || fail "no Quillmar microphone in the graph"

lead=0.5
py wav "$fixtures/room_48000_input.s16" "$work/played.wav" "$lead" "$rate" || fail "could not write the played file"

# record <file> <seconds of audio to play>: the recorder linked to the three nodes, then the player linked to
# the test microphone; returns once the player is done and the last audio has come through.
record()
{
    local file=$1
    pw-record --target 0 -P '{ node.name = qm_recorder }' --rate "$rate" --channels 3 --channel-map FL,FR,FC \
        --latency 1024 --format f32 "$file" > "$work/record.log" 2>&1 &
    rec_pid=$!
    pids+=("$rec_pid")
    wait_until 20 "the recorder node" pw_node_exists qm_recorder || fail "the recorder did not start"
    pw_link qm_test_mic:capture_MONO qm_recorder:input_FL \
        && pw_link quillmar_microphone:capture_MONO qm_recorder:input_FR \
        && pw_link qm_pass_through:capture_MONO qm_recorder:input_FC || fail "could not link the recorder"

    pw-play --latency 1024 --target 0 -P '{ node.name = qm_player }' "$work/played.wav" > "$work/play.log" 2>&1 &
    play_pid=$!
    pids+=("$play_pid")
    wait_until 20 "the player node" pw_node_exists qm_player || fail "the player did not start"
    pw_link qm_player:output_MONO qm_test_mic:input_MONO || fail "could not link the player"
}

finish_recording()
{
    wait_until 60 "the player to finish" bash -c "! kill -0 $play_pid 2>/dev/null" || fail "the player did not finish"
    sleep 0.5 # the last quantum through the graph
    kill -INT "$rec_pid"
    wait_until 10 "the recorder to finish its file" bash -c "! kill -0 $rec_pid 2>/dev/null" || fail "the recorder did not stop"
}

value() { awk -v k="$1" '$1 == k { print $2 }' <<< "$analysis"; }
analyse()
{
    analysis=$(py recording "$work/recording.wav" "$work/played.wav" "$fixtures/room_48000_target.s16" "$@") \
        || fail "the recording could not be analysed"
    echo "$analysis"
    [ "$(value finite)" = 1 ] || fail "the source gave non-finite samples"
    /usr/bin/python3 -c "import sys; i, o = map(float, sys.argv[1:]); sys.exit(0 if o > 0.1 * i else 1)" \
        $(awk '$1 == "rms" { print $2, $3 }' <<< "$analysis") || fail "the source is silent or nearly so"
}
processed() { /usr/bin/python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 1e-3 else 1)" "$(value max_difference)"; }

case "$mode" in
    processes | bad_values | unsupported_rate)
        step "record the fixture through the source"
        record "$work/recording.wav"
        finish_recording
        pw_alive || fail "the PipeWire daemon died"
        reference=()
        if [ "$mode" = processes ]; then
            "$render" --timing worker "$work/played.wav" "$work/reference.wav" > "$work/render.log" 2>&1 \
                || fail "quillmar-render failed"
            reference=("$work/reference.wav")
        fi
        analyse "${reference[@]}"
        [ "$(value lag)" = "$(value passthrough_lag)" ] \
            || fail "the source lags the microphone by $(value lag) samples, a pass-through filter by $(value passthrough_lag)"
        if [ "$mode" = unsupported_rate ]; then
            [ "$(value source_vs_passthrough_max_difference)" = 0 ] || fail "at $rate Hz the audio did not pass through unchanged"
            grep -qF "[Quillmar] Sample rate $rate Hz is not supported by the model" "$work/pipewire.log" \
                || fail "the plugin did not say that $rate Hz is not supported"
        else
            processed || fail "the source equals the input: nothing was processed"
        fi
        if [ "$mode" = processes ]; then
            /usr/bin/python3 -c "import sys; g, r = map(float, sys.argv[1:]); print(f'SI-SDR gain in real time {g:.2f} dB, quillmar-render --timing worker {r:.2f} dB'); sys.exit(0 if g >= r - 3.0 else 1)" \
                "$(value gain)" "$(value reference_gain)" || fail "the SI-SDR gain is more than 3 dB below quillmar-render's"
        fi
        if [ "$mode" = bad_values ]; then
            grep -qE '\[Quillmar\] Amount 500 % is out of range|amount.*500' "$work/pipewire.log" \
                || fail "the out-of-range amount was not logged"
        fi ;;

    quantum)
        step "quantum 64, then 2048 while the fixture plays"
        # The graph's quantum as PipeWire's JACK reports it.
        quantum_is() { [ "$(timeout 5 pw-jack jack_bufsize 2> /dev/null)" = "$1" ]; }
        pw-metadata -n settings 0 clock.force-quantum 64 > /dev/null || fail "could not force the quantum"
        wait_until 20 "the quantum to be 64" quantum_is 64 || fail "the quantum did not become 64"
        record "$work/recording.wav"
        sleep 2
        pw-metadata -n settings 0 clock.force-quantum 2048 > /dev/null || fail "could not force the quantum"
        wait_until 20 "the quantum to be 2048" quantum_is 2048 || fail "the quantum did not become 2048"
        finish_recording
        pw_alive || fail "the PipeWire daemon died"
        analyse
        processed || fail "the source equals the input: nothing was processed" ;;

    restart)
        step "restart the daemon while recording"
        record "$work/recording-interrupted.wav"
        sleep 2
        pw_restart_daemon
        kill -TERM "$wp_pid" 2> /dev/null
        wait "$wp_pid" 2> /dev/null
        wireplumber > "$work/wireplumber-after-restart.log" 2>&1 &
        wp_pid=$!
        pids+=("$wp_pid")
        wait_until 30 "the test microphone to be the default input again" pw_default_is_test_mic || fail "no default input after the restart"
        wait_until 30 "the Quillmar microphone node after the restart" pw_node_exists quillmar_microphone \
            || fail "no Quillmar microphone after the restart"
        kill -INT "$rec_pid" "$play_pid" 2> /dev/null
        step "record again"
        record "$work/recording.wav"
        finish_recording
        pw_alive || fail "the PipeWire daemon died"
        analyse
        processed || fail "the source equals the input: nothing was processed" ;;

    follows_default)
        fed_from() { timeout 5 pw-link -l 2> /dev/null | grep -A1 -x 'capture.quillmar_microphone:input_MONO' | grep -qF "|<- $1:capture_MONO"; }
        wait_until 20 "the filter to be fed from the test microphone" fed_from qm_test_mic || fail "the filter is not fed from the default input"
        step "make the second microphone the default input"
        pw-metadata 0 default.configured.audio.source '{ "name": "qm_second_mic" }' Spa:String:JSON > /dev/null \
            || fail "could not set the default input"
        wait_until 20 "the filter to be fed from the second microphone" fed_from qm_second_mic \
            || fail "the filter did not follow the default input: $(pw-link -l | tr '\n' ' ')"
        fed_from qm_test_mic && fail "the filter is still fed from the first microphone too"
        pw_alive || fail "the PipeWire daemon died" ;;

    *) fail "unknown case $mode" ;;
esac

grep -iE 'segfault|assert|terminate called' "$work/pipewire.log" && fail "PipeWire's log reports a crash"
grep -F "[Quillmar] The host runs faster than real time" "$work/pipewire.log" \
    && fail "the plugin took PipeWire, a real-time host, for one running faster than real time"
echo "PASS"
