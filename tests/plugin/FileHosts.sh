#!/usr/bin/env bash
# File hosts that others wrote, from Debian's packages, run the LV2 plugin as their users would:
#   lv2file     lilv's file renderer (lv2file package)
#   ffmpeg      ffmpeg's lv2 audio filter
#   gstreamer   GStreamer's lv2 element (gstreamer1.0-plugins-bad) in gst-launch-1.0 (gstreamer1.0-tools)
# Each renders the reverberant speech fixture with Model and Amount set through the ports. With the
# freeWheeling port set, the result must equal quillmar-render --timing worker's within 1e-5. Without it
# (what users of such hosts run) the plugin must find, after a second of audio, that the host runs faster
# than real time and from then on analyse in step: the effect is there in full (at least 70 % of the
# reference's change to the input from 2 s on; a plugin that stays on real-time timing in a host this
# fast changes the input by a few thousandths), though the first second, on the worker's timing, makes
# the rest differ from the reference in its details. Then each renders a short file with a model change made
# through the port 20 times: the host frees the plugin while the change may still be under way, and must
# neither crash nor report an error.
#
#   FileHosts.sh <host> <plugin folder> <URI> <quillmar-render> <fixture folder> <work dir> [teardown-only]
# teardown-only: the short files alone (the sanitizer build, whose quillmar-render is not used). With
# QM_HOST_PRELOAD set, the host alone runs with that library preloaded (the sanitizer's runtime).
set -u

host=$1 dir=$2 uri=$3 render=$4 fixtures=$5 work=$6 only=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
source "$here/../app/EndToEndSupport.sh"
py() { /usr/bin/python3 "$here/pipewire_audio.py" "$@"; }

export LV2_PATH
LV2_PATH=$(cd "$dir" && pwd)
export GST_REGISTRY="$work/gstreamer-registry.bin" GST_PLUGIN_FEATURE_RANK=""
unset DISPLAY WAYLAND_DISPLAY

# GStreamer names the element after the URI.
element=www-kelpstone-com-plugins-quillmar

case $host in
    lv2file) command -v lv2file > /dev/null || fail "lv2file is not installed (scripts/bootstrap installs it)" ;;
    ffmpeg) command -v ffmpeg > /dev/null || fail "ffmpeg is not installed (scripts/bootstrap installs it)" ;;
    gstreamer)
        command -v gst-launch-1.0 > /dev/null || fail "gst-launch-1.0 is not installed (scripts/bootstrap installs gstreamer1.0-tools)"
        gst-inspect-1.0 "$element" > "$work/gst-inspect.log" 2>&1 \
            || fail "GStreamer's lv2 element does not offer $element (gstreamer1.0-plugins-bad): $(tail -n 3 "$work/gst-inspect.log")"
        ;;
    *) fail "unknown host $host" ;;
esac

# run_host <in.wav> <out.wav> <model> <amount %> <freewheel 0|1>
run_host()
{
    if [ -n "${QM_HOST_PRELOAD:-}" ]; then
        LD_PRELOAD="$QM_HOST_PRELOAD" run_host_as_is "$@"
    else
        run_host_as_is "$@"
    fi
}

run_host_as_is()
{
    local in=$1 out=$2 model=$3 amount=$4 freewheel=$5
    case $host in
        lv2file)
            local ports=(-p "model:$model" -p "amount:$amount")
            [ "$freewheel" = 1 ] && ports+=(-p freeWheeling:1)
            lv2file --ignore-clipping -i "$in" -o "$out" "${ports[@]}" "$uri"
            ;;
        ffmpeg)
            local controls="model=$model|amount=$amount"
            [ "$freewheel" = 1 ] && controls+="|freeWheeling=1"
            ffmpeg -nostdin -hide_banner -loglevel error -y -i "$in" \
                -af "lv2=p='${uri/:/\\:}':c=$controls" -c:a pcm_f32le "$out"
            ;;
        gstreamer)
            local fw=false
            [ "$freewheel" = 1 ] && fw=true
            # GStreamer makes every toggled port a boolean property that defaults to false: enabled too.
            gst-launch-1.0 -q filesrc location="$in" ! wavparse ! audioconvert ! audio/x-raw,format=F32LE,channels=1 \
                ! "$element" enabled=true freeWheeling=$fw model=$model amount=$amount \
                ! audioconvert ! audio/x-raw,format=F32LE ! wavenc ! filesink location="$out"
            ;;
    esac
}

py wav "$fixtures/room_48000_input.s16" "$work/input.wav" || fail "could not write the input file"

settings=("1 lite 80" "0 full 120")
[ "$only" = teardown-only ] && settings=()

# model port value, render's --model, amount in percent
for setting in "${settings[@]}"; do
    read -r model name amount <<< "$setting"
    "$render" --timing worker --model "$name" --amount "$amount" "$work/input.wav" "$work/render-$name.wav" \
        > "$work/render-$name.log" 2>&1 || fail "quillmar-render failed"
    for freewheel in 1 0; do
        step "$host: model $model ($name), amount $amount %, freeWheeling $freewheel"
        out="$work/$host-$name-fw$freewheel.wav"
        run_host "$work/input.wav" "$out" "$model" "$amount" "$freewheel" > "$out.log" 2>&1 \
            || fail "$host failed: $(tail -n 5 "$out.log")"
        result=$(py compare "$out" "$work/render-$name.wav") || fail "could not compare the files"
        echo "$result"
        [ "$(awk '$1 == "samples" { print $2 }' <<< "$result")" -eq 240000 ] || fail "the rendering does not have the input's length"
        if [ "$freewheel" = 1 ]; then
            /usr/bin/python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 1e-5 else 1)" \
                "$(awk '$1 == "max_difference" { print $2 }' <<< "$result")" \
                || fail "$host's rendering (freeWheeling 1) differs from quillmar-render's by more than 1e-5"
        else
            grep -qF "[Quillmar] The host runs faster than real time" "$out.log" \
                || fail "the plugin did not find that $host runs faster than real time"
            effect=$(py effect "$out" "$work/render-$name.wav" "$work/input.wav" 2) || fail "could not measure the effect"
            echo "$effect"
            /usr/bin/python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) >= 0.7 else 1)" \
                "$(awk '$1 == "effect_ratio" { print $2 }' <<< "$effect")" \
                || fail "$host's rendering without freeWheeling has little of the effect"
        fi
    done
    input_result=$(py compare "$work/input.wav" "$work/render-$name.wav")
    /usr/bin/python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 1e-3 else 1)" \
        "$(awk '$1 == "max_difference" { print $2 }' <<< "$input_result")" || fail "the rendering equals the input"
done

# A model change through the port (to Lite; Full is the default), then the end of a short file: the host
# frees the plugin at once.
py head "$work/input.wav" "$work/short.wav" 0.1 || fail "could not write the short file"
step "$host: 20 short files, each with a model change"
for i in $(seq 20); do
    run_host "$work/short.wav" "$work/short-out.wav" 1 $((50 + i)) 0 > "$work/short-$i.log" 2>&1
    status=$?
    [ $status -eq 0 ] || fail "$host exited with $status on run $i: $(tail -n 5 "$work/short-$i.log")"
    grep -iE 'AddressSanitizer|runtime error|segmentation|abort' "$work/short-$i.log" \
        && fail "run $i reports a fault"
done
echo "PASS"
