#!/usr/bin/env bash
# The application, headless, started on settings it cannot read, one case at a time:
#
#   UnreadableSettingsEndToEnd.sh <Quillmar>
#
# Each case gets a private folder (mktemp -d) as its home and configuration directory and puts something
# in the settings file's place (or the lock file's, or makes the folder read-only). The application must
# start within its usual time, run, and quit cleanly on SIGTERM; afterwards the settings file is byte for
# byte as it was (or was moved aside whole under a new numbered name), the log says what happened once,
# and nothing was created outside the settings folder.
#
# Run as root, the application runs as the user nobody: permissions do not stop root, so the cases of a
# file without permission and of a read-only folder would show nothing.
set -u

app=$(realpath "$1")
work=$(mktemp -d /tmp/qm_unreadable.XXXXXX)
chmod 755 "$work"
source "$(dirname "$0")/EndToEndSupport.sh"
trap 'cleanup; chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT

unset DISPLAY WAYLAND_DISPLAY
export JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
headless_pattern='^\[Quillmar\] No display: running headless'

as_user=()
if [ "$(id -u)" -eq 0 ]; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all)
fi

# Every path under the case's folder outside the settings folder, and the settings folder's names. The
# home's .cache is the desktop libraries' (dconf writes its cache there when the toolkit starts).
outside() { (cd "$case_dir" && find . \( -path ./config/Quillmar -o -path ./home/.cache \) -prune -o -print | sort); }
names() { (cd "$settings_dir" && ls -A | sort | tr '\n' ' '); }
digest() { sha256sum < "$1" | cut -d' ' -f1; }

deep_file() # depth file: a settings file whose one value nests depth elements
{
    python3 - "$1" "$2" << 'PY'
import sys
depth, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES><VALUE name="instanceGraph">')
    f.write("<A>" * depth + "</A>" * depth)
    f.write("</VALUE></PROPERTIES>\n")
PY
}

run_case() # name: prepares with prepare_<name>, runs the application, checks with check_<name>
{
    local name=$1
    step "case: $name"
    case_dir="$work/$name"
    settings_dir="$case_dir/config/Quillmar"
    settings="$settings_dir/Quillmar.settings"
    mkdir -p "$case_dir/home" "$settings_dir"
    "prepare_$name"
    [ ${#as_user[@]} -eq 0 ] || chown -R nobody:nogroup "$case_dir/home" "$case_dir/config"
    "after_chown_$name" 2> /dev/null || true
    outside_before=$(outside)

    local started
    started=$(date +%s%N)
    HOME="$case_dir/home" XDG_CONFIG_HOME="$case_dir/config" "${as_user[@]}" "$app" > "$work/$name.log" 2>&1 &
    app_pid=$!
    pids+=("$app_pid")
    wait_until 20 "the headless line in $name.log" \
        bash -c "grep -q '$headless_pattern' '$work/$name.log' || ! kill -0 $app_pid 2>/dev/null"
    grep -q "$headless_pattern" "$work/$name.log" || fail "$name: the application did not start (or stopped)"
    echo "  started in $((($(date +%s%N) - started) / 1000000)) ms"
    quit_cleanly "$app_pid" "the application ($name)"

    [ "$(outside)" = "$outside_before" ] || fail "$name: something was created or removed outside the settings folder"
    "check_$name"
    grep '^\[Quillmar\] \(Settings file\|Could not\)' "$work/$name.log" | sed 's/^/  log: /'
}

# Files that cannot be used are moved aside whole; the next one gets the next free number.
prepare_deep30000() { deep_file 30000 "$settings"; sum=$(digest "$settings"); }
check_deep30000()
{
    [ "$(digest "$settings_dir/Quillmar.settings.unreadable")" = "$sum" ] || fail "deep30000: the copy is not the file"
    grep -q 'name="instanceGraph"' "$settings" || fail "deep30000: no fresh settings were saved"
    [ "$(names)" = "Quillmar.lock Quillmar.settings Quillmar.settings.unreadable " ] || fail "deep30000: the folder holds $(names)"
    [ "$(grep -c 'Settings file could not be read and was moved aside' "$work/deep30000.log")" -eq 1 ] || fail "deep30000: not logged once"
}

prepare_deep100000()
{
    deep_file 100000 "$settings"
    sum=$(digest "$settings")
    echo "an earlier copy" > "$settings_dir/Quillmar.settings.unreadable"
}
check_deep100000()
{
    [ "$(digest "$settings_dir/Quillmar.settings.unreadable-2")" = "$sum" ] || fail "deep100000: the copy is not the file"
    [ "$(cat "$settings_dir/Quillmar.settings.unreadable")" = "an earlier copy" ] || fail "deep100000: the earlier copy was replaced"
    [ "$(names)" = "Quillmar.lock Quillmar.settings Quillmar.settings.unreadable Quillmar.settings.unreadable-2 " ] \
        || fail "deep100000: the folder holds $(names)"
}

# What cannot be read at all stays as it is, and nothing is saved over it or beside it.
unreadable_logged_once()
{
    [ "$(grep -c 'not saved over until the next start' "$work/$1.log")" -eq 1 ] || fail "$1: not logged once"
    ! grep -q 'Could not save' "$work/$1.log" || fail "$1: a save was tried"
}

prepare_mode000()
{
    jack_settings "$settings" system
    sum=$(digest "$settings")
}
after_chown_mode000() { chmod 000 "$settings"; }
check_mode000()
{
    [ "$(stat -c %a "$settings")" = 0 ] || fail "mode000: the file's mode changed"
    chmod 600 "$settings"
    [ "$(digest "$settings")" = "$sum" ] || fail "mode000: the file changed"
    [ "$(names)" = "Quillmar.lock Quillmar.settings " ] || fail "mode000: the folder holds $(names)"
    unreadable_logged_once mode000
}

prepare_fifo() { mkfifo "$settings"; }
check_fifo()
{
    [ -p "$settings" ] || fail "fifo: the named pipe was replaced"
    [ "$(names)" = "Quillmar.lock Quillmar.settings " ] || fail "fifo: the folder holds $(names)"
    unreadable_logged_once fifo
}

prepare_folder() { mkdir "$settings"; echo kept > "$settings/inside"; }
check_folder()
{
    [ -d "$settings" ] && [ "$(cat "$settings/inside")" = kept ] || fail "folder: the folder was changed"
    [ "$(ls -A "$settings")" = inside ] || fail "folder: something was written into the folder"
    unreadable_logged_once folder
}

# A dangling link as the lock file: its target is never created; the application runs without the lock.
prepare_lock_link()
{
    mkdir -p "$case_dir/outside"
    ln -s "$case_dir/outside/target" "$settings_dir/Quillmar.lock"
}
check_lock_link()
{
    [ ! -e "$case_dir/outside/target" ] || fail "lock_link: the link's target was created"
    [ -L "$settings_dir/Quillmar.lock" ] || fail "lock_link: the link was replaced"
    grep -q '^\[Quillmar\] Could not lock the settings folder' "$work/lock_link.log" || fail "lock_link: not logged"
    grep -q 'name="instanceGraph"' "$settings" || fail "lock_link: the settings were not saved"
}

# A read-only folder: the file is read and kept; the saves that fail are logged once, with the reason.
prepare_read_only()
{
    jack_settings "$settings" system
    sum=$(digest "$settings")
}
after_chown_read_only() { chmod 555 "$settings_dir"; }
check_read_only()
{
    [ "$(digest "$settings")" = "$sum" ] || fail "read_only: the file changed"
    [ "$(names)" = "Quillmar.settings " ] || fail "read_only: the folder holds $(names)"
    [ "$(grep -c '^\[Quillmar\] Could not save the settings to ' "$work/read_only.log")" -eq 1 ] || fail "read_only: the failed save was not logged once"
    grep -q '^\[Quillmar\] Could not save the settings to .*: cannot create a file in the folder: Permission denied' "$work/read_only.log" \
        || fail "read_only: the log does not give the system's reason"
}

for name in deep30000 deep100000 mode000 fifo folder lock_link read_only; do
    run_case "$name"
done

echo "PASS"
