# Sourced by the end-to-end tests under Wine, after tests/app/EndToEndSupport.sh and with $work and
# $app_tests set: finds Wine's loader and server, keeps the prefix in $work/prefix with Wine's diagnostics
# off, stops Wine's server (by its own command) with the test's processes on exit, and offers
#   start_wine_display FIRST   a private Xvfb server from display FIRST up (the first free one)
#   boot_wine_prefix           a fresh prefix with Wine's audio driver switched off
loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64 || command -v wine) || fail "Wine is not installed"
server=$(dirname "$loader")/wineserver
[ -x "$server" ] || server=wineserver

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY DISPLAY
stop_wine() { "$server" -k 2> /dev/null; "$server" -w 2> /dev/null; }
trap 'cleanup; stop_wine' EXIT

start_wine_display()
{
    QM_XVFB_SOURCE=1 source "$app_tests/RunUnderXvfb.sh"
    xvfb_pid=""
    QM_XVFB_FIRST_DISPLAY=$1 start_xvfb > "$work/xvfb.log" 2>&1
    [ -n "$xvfb_pid" ] && pids+=("$xvfb_pid")
    [ -n "${DISPLAY:-}" ] || fail "Xvfb did not start"
}

boot_wine_prefix()
{
    LANG=C.UTF-8 "$loader" wineboot --init > "$work/wineboot.log" 2>&1 || fail "wineboot failed"
    LANG=C.UTF-8 "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Audio /d "" /f > "$work/reg.log" 2>&1 \
        || fail "could not switch Wine's audio driver off"
}
