# A private, headless PipeWire for the tests; sourced after EndToEndSupport.sh, with $work set.
#
#   pw_setup <rate>           folders under $work (configuration, state; the runtime folder with the D-Bus
#                             and PipeWire sockets in a short private folder under /tmp), the environment that points
#                             PipeWire, WirePlumber and their tools at them, and a drop-in with the graph's
#                             rate and a virtual microphone "qm_test_mic" (the default input) to play into
#   pw_start                  a D-Bus session bus, pipewire and wireplumber, each by its PID; waits until the
#                             session manager has made qm_test_mic the default input
#   pw_restart_daemon         stops pipewire by its PID and starts it again (wireplumber follows)
#   pw_node_exists <name>     a node of that node.name is in the graph
#   pw_alive                  the pipewire process started here still runs and answers
#
# The graph runs on PipeWire's dummy driver (no sound card needed); nothing here touches the user's session.

pw_setup()
{
    local rate=$1
    private_dir
    export HOME="$work/home" XDG_RUNTIME_DIR="$private_dir" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
    export XDG_DATA_HOME="$work/data" PIPEWIRE_RUNTIME_DIR="$private_dir" PIPEWIRE_REMOTE=pipewire-0
    unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER JACK_DEFAULT_SERVER PIPEWIRE_CONFIG_DIR
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
    chmod 700 "$XDG_RUNTIME_DIR"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
    cat > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/10-qm-test.conf" << EOF
context.properties = {
    default.clock.rate          = $rate
    default.clock.allowed-rates = [ $rate ]
    default.clock.quantum       = 1024
    default.clock.min-quantum   = 32
    default.clock.max-quantum   = 4096
}
context.objects = [
    {   factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "qm_test_mic"
            node.description = "Test microphone"
            media.class      = "Audio/Source/Virtual"
            audio.channels   = 1
            audio.position   = [ MONO ]
            priority.session = 5000
        }
    }
]
EOF
}

pw_daemon_start()
{
    pipewire > "$work/pipewire.log" 2>&1 &
    pw_pid=$!
    pids+=("$pw_pid")
    wait_until 30 "pipewire to answer pw-cli" pw_alive || fail "pipewire did not start"
}

pw_start()
{
    dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" > "$work/dbus.log" 2>&1 &
    pids+=("$!")
    wait_until 10 "the D-Bus socket" test -S "$XDG_RUNTIME_DIR/bus" || fail "dbus-daemon did not start"
    pw_daemon_start
    wireplumber > "$work/wireplumber.log" 2>&1 &
    wp_pid=$!
    pids+=("$wp_pid")
    wait_until 30 "wireplumber to make qm_test_mic the default input" pw_default_is_test_mic \
        || fail "the session manager did not choose the test microphone"
}

pw_alive()
{
    kill -0 "$pw_pid" 2> /dev/null && timeout 5 pw-cli info 0 > /dev/null 2>&1
}

pw_default_is_test_mic()
{
    timeout 5 pw-metadata 0 default.audio.source 2> /dev/null | grep -q '"qm_test_mic"'
}

pw_node_exists()
{
    timeout 5 pw-cli ls Node 2> /dev/null | grep -qF "node.name = \"$1\""
}

# pw_link OUTPUT INPUT: links two ports, waiting for them to appear: a node is listed before its ports
# are, so a link made as soon as the node exists can find no port.
pw_link()
{
    wait_until 10 "the ports $1 and $2" pw-link "$1" "$2" 2> /dev/null
}

pw_restart_daemon()
{
    kill -TERM "$pw_pid"
    wait_until 10 "pipewire to exit" bash -c "! kill -0 $pw_pid 2>/dev/null" || fail "pipewire ignored SIGTERM"
    wait "$pw_pid" 2> /dev/null
    mv "$work/pipewire.log" "$work/pipewire-before-restart.log"
    pw_daemon_start
}
