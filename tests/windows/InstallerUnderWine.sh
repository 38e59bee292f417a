#!/usr/bin/env bash
# The Windows installer under Wine, end to end, in a throwaway Wine prefix on a private Xvfb server.
#
#   InstallerUnderWine.sh <Quillmar-<version>-setup.exe> <work dir> <screenshot dir>
#
# 1. Installs interactively through its pages (welcome, licence, folder, progress, finish) with the
#    keyboard, a screenshot of each page as installer-*.png.
# 2. Installs the same version again with /S over it (an upgrade in place: no second copy anywhere).
# 3. Checks that the files are where users and hosts look for them: Program Files\Quillmar\Quillmar.exe
#    and quillmar-render.exe, Common Files\VST3\Quillmar.vst3\Contents\x86_64-win\Quillmar.vst3, the
#    Start-menu shortcut, and the uninstaller in the list of installed programs (name, publisher,
#    version, size, icon). Copies the installed programs to <work dir>/installed for the caller's render
#    and window tests.
# 4. With the installed Quillmar.exe running, a silent install and a silent uninstall both refuse (exit
#    code 2) and leave every file in place.
# 5. Uninstalls interactively (screenshots of its pages, the last of which says where the
#    settings stay): everything the installer put there is gone, %APPDATA%\Quillmar is kept.
# 6. Installs and uninstalls once more, both with /S.
#
# Each step waits for the state it needs, never for a fixed time. Every process started here is stopped
# by its PID on exit (Wine's server by its own command). Exits 0 and prints PASS when all of that holds.
set -u

# Wine takes only absolute paths for its prefix.
setup=$(realpath "$1") work=$(realpath -m "$2") shots=$(realpath -m "$3")
here=$(cd "$(dirname "$0")" && pwd)
app_tests=$(cd "$here/../app" && pwd)

rm -rf "$work"
mkdir -p "$work" "$shots"
source "$app_tests/EndToEndSupport.sh"

source "$here/WineSupport.sh"
export LANG=C.UTF-8 LC_ALL=""
start_wine_display 97

step "a fresh Wine prefix without an audio driver"
boot_wine_prefix
drive_c="$WINEPREFIX/drive_c"
program_dir="$drive_c/Program Files/Quillmar"
vst3_binary="$drive_c/Program Files/Common Files/VST3/Quillmar.vst3/Contents/x86_64-win/Quillmar.vst3"
shortcut="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quillmar.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmar'
installed_files=("$program_dir/Quillmar.exe" "$program_dir/quillmar-render.exe" "$program_dir/Uninstall.exe"
                 "$vst3_binary" "$shortcut")
appdata=$(find "$drive_c/users" -maxdepth 3 -type d -path '*/AppData/Roaming' ! -path '*/Public/*' | head -n 1)
[ -n "$appdata" ] || fail "the prefix has no user application-data folder"

all_installed() { local f; for f in "${installed_files[@]}"; do [ -f "$f" ] || return 1; done; }
nothing_installed()
{
    local f
    for f in "${installed_files[@]}"; do [ -e "$f" ] && return 1; done
    [ ! -e "$program_dir" ] && [ ! -e "$drive_c/Program Files/Common Files/VST3/Quillmar.vst3" ] \
        && ! "$loader" reg query "$uninstall_key" > /dev/null 2>&1
}
registry_value() # name: the value of the uninstaller's entry
{
    "$loader" reg query "$uninstall_key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}

# The wizard: its one visible top-level window whose title names the product.
wizard="" wizard_title=""
find_wizard() { wizard=$(xdotool search --all --onlyvisible --name "$wizard_title" 2>/dev/null | head -n 1); [ -n "$wizard" ]; }
page_shot() # name: a screenshot of the wizard as $shots/<name>.png
{
    xwd -id "$wizard" -silent > "$work/$1.xwd" 2>/dev/null \
        && python3 "$app_tests/xwd2png.py" "$work/$1.xwd" "$shots/$1.png" > /dev/null
}
digest() # name x y w h: a hash of that rectangle of the screenshot
{
    python3 "$app_tests/pngprobe.py" "$shots/$1.png" "$2" "$3" "$4" "$5" digest
}
# A page is told by its top strip (its titles, or the picture of the first and last pages), where nothing
# moves (a text box's caret blinks further down). The last page has the first page's picture on its left.
last_header="" first_picture="" target="" want_end=""
page_changed()
{
    page_shot "$target" || return 1
    local top
    top=$(digest "$target" 0 0 10000 58)
    [ "$top" != "$last_header" ] || return 1
    if [ -n "$want_end" ]; then [ "$(digest "$target" 0 0 150 290)" = "$first_picture" ] || return 1; fi
    # Drawn: the same in a second screenshot.
    page_shot "$target" && [ "$(digest "$target" 0 0 10000 58)" = "$top" ]
}
next_page() # name [end]: presses the default button (Return) and keeps a screenshot of the next page; with
            # "end", of the last page (the progress page comes between)
{
    target=$1 want_end=${2:-}
    step "page $1"
    xdotool key --clearmodifiers Return
    wait_until 120 "the wizard's page \"$1\"" page_changed || { page_shot "$1-missing"; fail "the wizard did not show its $1 page"; }
    last_header=$(digest "$1" 0 0 10000 58)
}
wizard_started() # title pattern, first page name: starts watching a wizard whose process is $wizard_pid
{
    wizard_title=$1
    wizard_or_exit() { find_wizard || { [ -n "$wizard_pid" ] && ! kill -0 "$wizard_pid" 2>/dev/null; }; }
    wait_until 60 "the window titled $1" wizard_or_exit
    [ -n "$wizard" ] || fail "no window titled $1 appeared"
    target=$2 want_end="" last_header=""
    wait_until 60 "the first page to be drawn" page_changed || fail "the wizard's first page was not drawn"
    last_header=$(digest "$2" 0 0 10000 58)
    first_picture=$(digest "$2" 0 0 150 290)
}
wizard_exits() # what
{
    wait_until 60 "$1 to exit" bash -c "! kill -0 $wizard_pid 2>/dev/null" || fail "$1 did not exit"
    wait "$wizard_pid"
    local code=$?
    [ "$code" -eq 0 ] || fail "$1 exited with code $code"
}

# 1. Interactively, page after page.
step "interactive install"
"$loader" "$setup" > "$work/setup.log" 2>&1 &
wizard_pid=$!
pids+=("$wizard_pid")
wizard_started 'Quillmar .* Setup' installer-welcome
next_page installer-licence
next_page installer-folder
next_page installer-finished end # Install: the progress page, then the last page once the files are there
all_installed || fail "the interactive install left files out"
xdotool key --clearmodifiers Return
wizard_exits "the interactive installer"

# 2. Again, silently, over the installed version.
step "silent install over the installed version"
before=$(stat -c %Y "$program_dir/Quillmar.exe")
"$loader" "$setup" /S > "$work/setup-silent.log" 2>&1 || fail "the silent install over the installed version failed"
# An installer can return before its last file is written; wait for the key it writes last.
wait_until 30 "the uninstaller's size in the registry" bash -c "[ -n \"\$(\"$loader\" reg query '$uninstall_key' /v EstimatedSize 2>/dev/null)\" ]" \
    || fail "the silent install wrote no uninstaller entry"
all_installed || fail "the silent install left files out"
[ "$(find "$drive_c" -iname Quillmar.exe | wc -l)" -eq 1 ] || fail "a second copy of Quillmar.exe: $(find "$drive_c" -iname Quillmar.exe)"
[ "$(stat -c %Y "$program_dir/Quillmar.exe")" -ge "$before" ] || fail "the upgrade did not replace Quillmar.exe"

# 3. Where Windows users and hosts look, and the entry in the list of installed programs.
step "installed files and the uninstaller's entry"
[ "$(registry_value DisplayName)" = Quillmar ] || fail "DisplayName is '$(registry_value DisplayName)'"
[ "$(registry_value Publisher)" = Kelpstone ] || fail "Publisher is '$(registry_value Publisher)'"
[[ "$(registry_value DisplayVersion)" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "DisplayVersion is '$(registry_value DisplayVersion)'"
[[ "$(registry_value DisplayIcon)" == *'\Quillmar.exe,0' ]] || fail "DisplayIcon is '$(registry_value DisplayIcon)'"
[[ "$(registry_value UninstallString)" == *'\Uninstall.exe"' ]] || fail "UninstallString is '$(registry_value UninstallString)'"
size_kib=$(($(registry_value EstimatedSize)))
actual_kib=$(du -sk --apparent-size "$program_dir" "$(dirname "$(dirname "$(dirname "$vst3_binary")")")" | awk '{ s += $1 } END { print s }')
[ "$size_kib" -gt $((actual_kib / 2)) ] && [ "$size_kib" -lt $((actual_kib * 2)) ] \
    || fail "EstimatedSize is $size_kib KiB for $actual_kib KiB of files"
mkdir -p "$work/installed"
cp "$program_dir/Quillmar.exe" "$program_dir/quillmar-render.exe" "$vst3_binary" "$work/installed/"

# 4. While Quillmar runs, neither installing nor uninstalling goes on.
step "installing and uninstalling while Quillmar runs"
app_pid="" window=""
main_window_or_exit() # the main window: 550 pixels wide and more than 400 high (JUCE's shadow windows are thin)
{
    local w width height
    for w in $(xdotool search --all --onlyvisible --name '' 2>/dev/null); do
        read -r width height <<< "$(window_size "$w")"
        if [ "${width:-0}" = 550 ] && [ "${height:-0}" -gt 400 ]; then
            window=$w
            return 0
        fi
    done
    ! kill -0 "$app_pid" 2>/dev/null
}
"$loader" "$program_dir/Quillmar.exe" > "$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
wait_until 60 "Quillmar's main window" main_window_or_exit
[ -n "$window" ] || fail "the installed Quillmar.exe showed no window"
mkdir -p "$appdata/Quillmar"
echo "<?xml version=\"1.0\"?><PROPERTIES/>" > "$appdata/Quillmar/Quillmar.settings"
"$loader" "$setup" /S > "$work/setup-running.log" 2>&1
code=$?
[ "$code" -eq 2 ] || fail "a silent install while Quillmar runs exited with $code, not 2"
# In place (_?=, which must reach it unquoted: Wine quotes an argument with a space, so the folder goes in
# two): the uninstaller otherwise runs a copy of itself and returns at once.
"$loader" "$program_dir/Uninstall.exe" /S '_?=C:\Program' 'Files\Quillmar' > "$work/uninstall-running.log" 2>&1
code=$?
[ "$code" -eq 2 ] || fail "a silent uninstall while Quillmar runs exited with $code, not 2"
all_installed || fail "a refused uninstall removed files"
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null

# 5. Interactively: the confirmation, the progress and the last page, which says where the settings stay.
step "interactive uninstall"
# This process only starts a copy of the uninstaller and exits; the copy shows the pages.
"$loader" "$program_dir/Uninstall.exe" > "$work/uninstall.log" 2>&1 || fail "the uninstaller did not start"
wizard_pid=""
wizard_started 'Quillmar .* Uninstall' uninstaller-welcome
next_page uninstaller-confirm
next_page uninstaller-finished end # Uninstall: the progress page, then the last page
nothing_installed || fail "the interactive uninstall left files or its entry behind"
xdotool key --clearmodifiers Return
wizard_closed() { ! window_size "$wizard" > /dev/null; }
wait_until 60 "the uninstaller's window to close" wizard_closed || fail "the uninstaller's window stayed open"
[ -f "$appdata/Quillmar/Quillmar.settings" ] || fail "the uninstall removed the user's settings"

# 6. Silently in and out once more.
step "silent install and uninstall"
"$loader" "$setup" /S > "$work/setup-again.log" 2>&1 || fail "installing after an uninstall failed"
wait_until 30 "the installed files" all_installed || fail "the second silent install left files out"
"$loader" "$program_dir/Uninstall.exe" /S > "$work/uninstall-silent.log" 2>&1 || fail "the silent uninstall failed"
wait_until 60 "the silent uninstall to remove everything" nothing_installed \
    || fail "the silent uninstall left files or its entry behind"
[ -f "$appdata/Quillmar/Quillmar.settings" ] || fail "the silent uninstall removed the user's settings"

echo "PASS: screenshots in $shots"
