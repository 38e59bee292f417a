#!/usr/bin/env bash
# The standalone application on PipeWire's JACK (pw-jack Quillmar), headless, in a private PipeWire with
# WirePlumber. A sound card is stood in for by ALSA's null device opened through PipeWire's ALSA nodes:
# unlike PipeWire's null sinks and virtual sources, its ports are physical in JACK, capture and playback
# both, which is what the application's JACK device lists. The JACK probe plays speech into the
# application's input port and records its output port.
#
#   PipeWireStandalone.sh <Quillmar> <qm_jack_probe> <work dir>
#
# Every process started here is stopped by its PID on exit, also on failure.
set -u

app=$1 probe=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
source "$here/../app/EndToEndSupport.sh"
source "$here/PipeWireSupport.sh"

command -v pw-jack > /dev/null || fail "pw-jack is not installed (scripts/bootstrap installs pipewire-jack)"
pw_setup 48000
cat > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/20-qm-stand-in-card.conf" << 'EOF'
context.objects = [
    {   factory = adapter
        args = { factory.name = api.alsa.pcm.source node.name = "qm_card_in" node.description = "Stand-in card"
                 media.class = "Audio/Source" api.alsa.path = "null" audio.channels = 2 audio.rate = 48000
                 audio.position = [ FL FR ] }
    }
    {   factory = adapter
        args = { factory.name = api.alsa.pcm.sink node.name = "qm_card_out" node.description = "Stand-in card"
                 media.class = "Audio/Sink" api.alsa.path = "null" audio.channels = 2 audio.rate = 48000
                 audio.position = [ FL FR ] }
    }
]
EOF
step "PipeWire, WirePlumber"
pw_start
jack_ports() { timeout 5 pw-jack jack_lsp 2> /dev/null; }
card_is_there() { jack_ports | grep -qx 'Stand-in card:capture_FL'; }
wait_until 30 "the stand-in card's JACK ports" card_is_there || fail "the stand-in card has no JACK ports"

settings="$XDG_CONFIG_HOME/Quillmar/Quillmar.settings"
jack_settings "$settings" "Stand-in card"

step "pw-jack Quillmar"
pw-jack "$app" > "$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
headless='^\[Quillmar\] No display: running headless'
wait_until 30 "the application's headless line" bash -c "grep -q '$headless' '$work/app.log' || ! kill -0 $app_pid 2>/dev/null"
grep "$headless" "$work/app.log" || fail "the application did not start headless"
grep "$headless" "$work/app.log" | grep -q 'JACK' || fail "the application did not open PipeWire's JACK"

app_has_ports() { jack_ports | grep -qE '^Quillmar:out_1$|:out_1$'; }
wait_until 20 "the application's JACK ports" app_has_ports || fail "the application has no JACK ports"
in_port=$(jack_ports | grep -E ':in_1$' | grep -v '^Stand-in' | head -n 1)
out_port=$(jack_ports | grep -E ':out_1$' | grep -v '^Stand-in' | head -n 1)
echo "application ports: $in_port -> $out_port"

step "the audio check (5 s)"
pw-jack "$probe" "$in_port" "$out_port" 5 > "$work/probe.log" 2>&1
probe_rc=$?
cat "$work/probe.log"
[ "$probe_rc" -eq 0 ] || fail "the audio check failed"
grep -q "expect processing" "$work/probe.log" || fail "the probe expected pass-through"

step "quit"
quit_cleanly "$app_pid" Quillmar
pw_alive || fail "the PipeWire daemon died"
echo "PASS"
