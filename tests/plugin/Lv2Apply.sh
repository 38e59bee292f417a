#!/usr/bin/env bash
# lilv's lv2apply, a host that offers no features and connects only audio and control ports, renders the
# reverberant speech fixture through the plugin offline (freeWheeling 1), with Model and Amount set through
# their control ports; the result must equal quillmar-render --timing worker's with the same settings.
#
#   Lv2Apply.sh <plugin folder> <URI> <quillmar-render> <fixture folder> <work dir>
set -u

dir=$1 uri=$2 render=$3 fixtures=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
source "$here/../app/EndToEndSupport.sh"
py() { /usr/bin/python3 "$here/pipewire_audio.py" "$@"; }

command -v lv2apply > /dev/null || fail "lv2apply is not installed (scripts/bootstrap installs lilv-utils)"
export LV2_PATH
LV2_PATH=$(cd "$dir" && pwd)
unset DISPLAY WAYLAND_DISPLAY

py wav "$fixtures/room_48000_input.s16" "$work/input.wav" || fail "could not write the input file"

# model port value, render's --model, amount in percent
for setting in "1 lite 80" "0 full 120"; do
    read -r model name amount <<< "$setting"
    step "lv2apply: model $model ($name), amount $amount %"
    lv2apply -i "$work/input.wav" -o "$work/lv2apply-$name.wav" -c freeWheeling 1 -c model "$model" -c amount "$amount" "$uri" \
        > "$work/lv2apply-$name.log" 2>&1 || fail "lv2apply failed: $(tail -n 5 "$work/lv2apply-$name.log")"
    "$render" --timing worker --model "$name" --amount "$amount" "$work/input.wav" "$work/render-$name.wav" \
        > "$work/render-$name.log" 2>&1 || fail "quillmar-render failed"

    result=$(py compare "$work/lv2apply-$name.wav" "$work/render-$name.wav") || fail "could not compare the files"
    echo "$result"
    [ "$(awk '$1 == "samples" { print $2 }' <<< "$result")" -eq 240000 ] || fail "the rendering does not have the input's length"
    /usr/bin/python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 1e-5 else 1)" \
        "$(awk '$1 == "max_difference" { print $2 }' <<< "$result")" \
        || fail "lv2apply's rendering differs from quillmar-render's by more than 1e-5"
    # Not a pass-through that happens to match: the input itself is far from the rendering.
    input_result=$(py compare "$work/input.wav" "$work/render-$name.wav")
    /usr/bin/python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 1e-3 else 1)" \
        "$(awk '$1 == "max_difference" { print $2 }' <<< "$input_result")" || fail "the rendering equals the input"
done
echo "PASS"
