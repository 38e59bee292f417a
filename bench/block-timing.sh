#!/usr/bin/env bash
# The effect against the host's block size: SI-SDR gain (dB) of Full and Lite on the engine test's room clip
# and on two clips of espeak-ng speech through simulated rooms (bench/block_timing.py clips), rendered
# offline by quillmar-render at both timings and run in real time
#   - as the LV2 plugin in PipeWire's filter-chain (the repository's drop-in, once per model, in a private,
#     headless PipeWire and WirePlumber as in the tests), the quantum forced with
#     pw-metadata -n settings 0 clock.force-quantum N; the daemon starts afresh for every clip and quantum;
#   - as the LV2 and VST3 plugins in JUCE's hosting, one block every block's duration (plugin_realtime);
#   - as the application (part "app", not in the default parts): a private dummy JACK server
#     (jackd -d dummy -r 48000 -p N, synchronous mode, real-time priority) started afresh for every clip
#     and period, two copies of the application beside it, headless, each with settings of its own (one
#     instance, Full or Lite, 100 %), and jack_play_record playing the file into both and recording them;
#     the renders beside them follow as much more silence as the copies ran on before the file began, and a
#     run where a copy opens no JACK ports within 20 s is made again (three tries).
#
#   bench/block-timing.sh <build folder> [repeats, default 2] [parts, default "render pipewire juce"]
#
# Prints tab-separated lines: where (render-worker, render-inline, pipewire, juce-LV2, juce-VST3, app-JACK),
# block size (samples; "-" for the renders), clip, model, repeat, gain; for PipeWire and JACK also the share
# of the clip measured (where the player missed its cycle on a loaded machine, what the graph carried is not
# the played file: those samples and 0.3 s either side are left out), then the gains of
# quillmar-render --timing worker and --timing inline over the same samples.
set -u
build=$(cd "$1" && pwd) repeats=${2:-2} parts=${3:-render pipewire juce}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pids=()
source "$root/tests/app/EndToEndSupport.sh"
source "$root/tests/plugin/PipeWireSupport.sh"
bt() { /usr/bin/python3 "$root/bench/block_timing.py" "$@"; }
render=$build/tools/render/quillmar-render
quanta=${QM_QUANTA:-64 128 256 512 1024 2048} # QM_QUANTA and QM_CLIPS narrow a run
lead=0.5

mapfile -t clips < <(bt clips "$work/clips" "$root")
[ -n "${QM_CLIPS:-}" ] && read -r -a clips <<< "$QM_CLIPS"
[ "${#clips[@]}" -gt 0 ] || fail "no clips"
# The played file: half a second of silence, then the clip (the filters settle on the silence).
played()
{
    /usr/bin/python3 -c "
import sys; sys.path.insert(0, '$root/tests/plugin'); import numpy as np, pipewire_audio as pa
x = pa.read_wav(sys.argv[1])[:, 0]; pa.write_float_wav(sys.argv[2], np.concatenate([np.zeros(int($lead * 48000)), x]))" "$1" "$2"
}
for c in "${clips[@]}"; do played "$work/clips/${c}_input.wav" "$work/clips/${c}_played.wav"; done

gain_of() { bt gain "$1" "$work/clips/$2_input.wav" "$work/clips/$2_target.wav" "$lead"; }
models=(full lite)

mkdir -p "$work/renders"
for c in "${clips[@]}"; do
    for m in "${models[@]}"; do
        for t in worker inline; do
            r=$work/renders/${c}_${m}_$t.wav
            "$render" -q --model "$m" --timing "$t" "$work/clips/${c}_played.wav" "$r" || fail "quillmar-render failed"
            [[ " $parts " == *" render "* ]] && printf 'render-%s\t-\t%s\t%s\t1\t%s\n' "$t" "$c" "$m" "$(gain_of "$r" "$c")"
        done
    done
done

# PipeWire: both models side by side, each the repository's drop-in with its own node names.
pw_once() # quantum clip: sets pw_figures to "gain_full gain_lite"
{
    local q=$1 c=$2
    local outer=$work
    work=$outer/pw-$q-$c
    mkdir -p "$work"
    pw_setup 48000
    export LV2_PATH="$build/plugins/lv2"
    local i=0
    for m in "${models[@]}"; do
        sed -e "s/\"model\"  = 0/\"model\"  = $i/" -e "s/quillmar_microphone/quillmar_$m/g" \
            -e "s/Quillmar microphone/Quillmar $m/g" "$root/plugin/pipewire/quillmar-microphone.conf" \
            > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/50-quillmar-$m.conf"
        i=$((i + 1))
    done
    pw_start
    for m in "${models[@]}"; do
        wait_until 30 "the $m source" pw_node_exists "quillmar_$m" || fail "no $m source"
    done
    pw-metadata -n settings 0 clock.force-quantum "$q" > /dev/null || fail "could not force the quantum"
    quantum_is() { [ "$(timeout 5 pw-jack jack_bufsize 2> /dev/null)" = "$1" ]; }
    wait_until 20 "the quantum to be $q" quantum_is "$q" || fail "the quantum did not become $q"

    chrt -f 40 pw-record --latency 1024 --target 0 -P '{ node.name = qm_recorder }' --rate 48000 --channels 3 --channel-map FL,FR,FC \
        --format f32 "$work/rec.wav" > "$work/record.log" 2>&1 &
    local rec=$!
    pids+=("$rec")
    wait_until 20 "the recorder" pw_node_exists qm_recorder || fail "the recorder did not start"
    pw_link qm_test_mic:capture_MONO qm_recorder:input_FL && pw_link quillmar_full:capture_MONO qm_recorder:input_FR \
        && pw_link quillmar_lite:capture_MONO qm_recorder:input_FC || fail "could not link the recorder"
    chrt -f 40 pw-play --latency 1024 --target 0 -P '{ node.name = qm_player }' "$outer/clips/${c}_played.wav" > "$work/play.log" 2>&1 &
    local play=$!
    pids+=("$play")
    wait_until 20 "the player" pw_node_exists qm_player || fail "the player did not start"
    pw_link qm_player:output_MONO qm_test_mic:input_MONO || fail "could not link the player"
    wait_until 120 "the player to finish" bash -c "! kill -0 $play 2>/dev/null" || fail "the player did not finish"
    sleep 0.5
    kill -INT "$rec"
    wait_until 10 "the recorder to stop" bash -c "! kill -0 $rec 2>/dev/null"
    local renders=()
    for m in "${models[@]}"; do renders+=("$outer/renders/${c}_${m}_worker.wav" "$outer/renders/${c}_${m}_inline.wav"); done
    pw_figures=$(bt recording "$work/rec.wav" "$outer/clips/${c}_played.wav" "$outer/clips/${c}_input.wav" \
        "$outer/clips/${c}_target.wav" "$lead" "${renders[@]}")
    cleanup_pids
    work=$outer
}

cleanup_pids()
{
    for p in "${pids[@]}"; do kill -TERM "$p" 2> /dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2> /dev/null; done
    pids=()
}

if [[ " $parts " == *" pipewire "* ]]; then
    for r in $(seq "$repeats"); do
        for q in $quanta; do
            for c in "${clips[@]}"; do
                # Where the player missed its cycle, those samples are left out of this line's figures,
                # the renders' beside it included; a run that keeps less than half is made again (three tries).
                for _ in 1 2 3; do
                    pw_once "$q" "$c"
                    read -r gf gl kept full_w full_i lite_w lite_i <<< "$pw_figures"
                    /usr/bin/python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) >= 0.5 else 1)" "$kept" && break
                    echo "quantum $q, $c: the playback glitched (measured $kept of the clip), again" >&2
                done
                printf 'pipewire\t%s\t%s\tfull\t%s\t%s\t%s\t%s\t%s\n' "$q" "$c" "$r" "$gf" "$kept" "$full_w" "$full_i"
                printf 'pipewire\t%s\t%s\tlite\t%s\t%s\t%s\t%s\t%s\n' "$q" "$c" "$r" "$gl" "$kept" "$lite_w" "$lite_i"
            done
        done
    done
fi

# The application on JACK: Full and Lite, each a copy of the application with settings of its own.
app_settings() # file model(0 Full, 1 Lite): the JACK device "system" and one instance at the default 100 %
{
    mkdir -p "$(dirname "$1")"
    cat > "$1" << XML
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system" audioDeviceRate="48000"/>
  </VALUE>
  <VALUE name="instanceGraph">
    <FILTERGRAPH version="2">
      <FILTER uid="1" type="audioInput"/>
      <FILTER uid="2" type="audioOutput"/>
      <FILTER uid="3" type="quillMAR" model="$2" input="0" output="0"/>
      <CONNECTION srcFilter="1" srcChannel="0" dstFilter="3" dstChannel="0"/>
      <CONNECTION srcFilter="3" srcChannel="0" dstFilter="2" dstChannel="0"/>
    </FILTERGRAPH>
  </VALUE>
</PROPERTIES>
XML
}

# The renders beside a copy of the application that ran on silence for some seconds before the played
# file began: Full's gain depends on how long silence precedes the speech (its state drifts in silence),
# so the renders are of the played file after as much more silence, cut back to the played file's length.
# clip, extra seconds, model, out prefix: writes <prefix>_worker.wav and <prefix>_inline.wav
render_after_silence()
{
    local c=$1 extra=$2 m=$3 prefix=$4 t
    /usr/bin/python3 -c "
import sys; sys.path.insert(0, '$root/tests/plugin'); import numpy as np, pipewire_audio as pa
x = pa.read_wav(sys.argv[1])[:, 0]; pa.write_float_wav(sys.argv[2], np.concatenate([np.zeros(int(float(sys.argv[3]) * 48000)), x]))" \
        "$work/clips/${c}_played.wav" "${prefix}_led.wav" "$extra"
    for t in worker inline; do
        "$render" -q --model "$m" --timing "$t" "${prefix}_led.wav" "${prefix}_long.wav" || fail "quillmar-render failed"
        /usr/bin/python3 -c "
import sys; sys.path.insert(0, '$root/tests/plugin'); import pipewire_audio as pa
pa.write_float_wav(sys.argv[2], pa.read_wav(sys.argv[1])[:, 0][int(float(sys.argv[3]) * 48000):])" \
            "${prefix}_long.wav" "${prefix}_$t.wav" "$extra"
    done
    rm -f "${prefix}_led.wav" "${prefix}_long.wav"
}

app_once() # period clip: sets app_figures to "gain_full gain_lite share worker/inline renders..."
{
    local q=$1 c=$2 here=$work/app-$q-$c
    mkdir -p "$here"
    export JACK_DEFAULT_SERVER="qm_bt_$$" JACK_NO_AUDIO_RESERVATION=1
    # Synchronous mode: a cycle waits for every client, so a late cycle delays the audio instead of
    # dropping a period of it; the dummy driver then catches up with the clock.
    jackd -R --sync --timeout 10000 -d dummy -r 48000 -p "$q" > "$here/jackd.log" 2>&1 &
    pids+=($!)
    jack_up() { [ "$(timeout 5 jack_bufsize 2> /dev/null)" = "$q" ]; }
    wait_until 10 "the JACK server at period $q" jack_up || fail "the JACK server did not start at period $q"
    local i=0 m ins=() outs=() started=() before
    for m in "${models[@]}"; do
        app_settings "$here/$m/config/Quillmar/Quillmar.settings" "$i"
        before=$(jack_ports)
        HOME="$here/$m/home" XDG_CONFIG_HOME="$here/$m/config" env -u DISPLAY -u WAYLAND_DISPLAY \
            "$build/app/Quillmar" > "$here/$m.log" 2>&1 &
        pids+=($!)
        new_port() { comm -13 <(echo "$before" | sort) <(jack_ports | sort) | grep -E ":$1\$" | head -n 1; }
        has_ports() { [ -n "$(new_port out_1)" ] && [ -n "$(new_port in_1)" ]; }
        if ! wait_until 20 "the $m application's JACK ports" has_ports; then
            # Kept for a look afterwards: where the copy stands, then this run is made again.
            echo "period $q, $c: the $m application opened no JACK ports within 20 s; its threads:" >&2
            command -v gdb > /dev/null && timeout 30 gdb -p "${pids[-1]}" -batch -ex "thread apply all bt" 2>&1 | grep -E '^(Thread|#)' >&2
            cleanup_pids
            return 1
        fi
        started+=("$(date +%s%N)") # its audio runs from about now (its ports appear as it opens the device)
        ins+=("$(new_port in_1)")
        outs+=("$(new_port out_1)")
        i=$((i + 1))
    done
    sleep 1
    "$build/bench/jack_play_record" "$work/clips/${c}_played.wav" "$here/rec.wav" "${ins[@]}" -- "${outs[@]}" \
        > "$here/play.log" 2>&1 &
    local player=$!
    pids+=("$player")
    wait "$player" || fail "jack_play_record failed at period $q: $(cat "$here/play.log")"
    local from renders=()
    from=$(awk '/^played from / { print $3 }' "$here/play.log")
    i=0
    for m in "${models[@]}"; do
        render_after_silence "$c" "$(((from - started[i]) / 1000000))e-3" "$m" "$here/$m"
        renders+=("$here/${m}_worker.wav" "$here/${m}_inline.wav")
        i=$((i + 1))
    done
    app_figures=$(bt recording "$here/rec.wav" "$work/clips/${c}_played.wav" "$work/clips/${c}_input.wav" \
        "$work/clips/${c}_target.wav" "$lead" "${renders[@]}")
    cleanup_pids
    # The server's complaints about late cycles, should there be any, go beside the figures.
    local late
    late=$(grep -ciE 'xrun|not finished|timeout' "$here/jackd.log")
    [ "$late" -gt 0 ] && echo "period $q, $c: $late lines on late cycles in the JACK server's log" >&2
    echo "period $q, $c: the copies ran on silence for $(((from - started[0]) / 1000000)) and $(((from - started[1]) / 1000000)) ms before the played file" >&2
    rm -f /dev/shm/jack_sem.*_"$JACK_DEFAULT_SERVER"_* /dev/shm/jack_"$JACK_DEFAULT_SERVER"_* 2> /dev/null
    rm -rf "$here"
}

if [[ " $parts " == *" app "* ]]; then
    for r in $(seq "$repeats"); do
        for q in $quanta; do
            for c in "${clips[@]}"; do
                for _ in 1 2 3; do app_once "$q" "$c" && break; done || fail "period $q, $c: no run in three tries"
                read -r gf gl kept full_w full_i lite_w lite_i <<< "$app_figures"
                printf 'app-JACK\t%s\t%s\tfull\t%s\t%s\t%s\t%s\t%s\n' "$q" "$c" "$r" "$gf" "$kept" "$full_w" "$full_i"
                printf 'app-JACK\t%s\t%s\tlite\t%s\t%s\t%s\t%s\t%s\n' "$q" "$c" "$r" "$gl" "$kept" "$lite_w" "$lite_i"
            done
        done
    done
fi

if [[ " $parts " == *" juce "* ]]; then
    for r in $(seq "$repeats"); do
        for q in $quanta; do
            for c in "${clips[@]}"; do
                jobs_here=()
                for f in LV2 VST3; do
                    for i in 0 1; do
                        "$build/bench/plugin_realtime" "$f" "$build/plugins" "$i" "$q" "$work/clips/${c}_played.wav" \
                            "$work/juce-$f-$i.wav" > "$work/juce-$f-$i.log" 2>&1 &
                        jobs_here+=($!)
                    done
                done
                wait "${jobs_here[@]}"
                for f in LV2 VST3; do
                    for i in 0 1; do
                        printf 'juce-%s\t%s\t%s\t%s\t%s\t%s\n' "$f" "$q" "$c" "${models[$i]}" "$r" \
                            "$(gain_of "$work/juce-$f-$i.wav" "$c" 2> /dev/null || echo nan)"
                    done
                done
            done
        done
    done
fi
rm -rf "$work"
