#!/usr/bin/env bash
# Checks that Windows binaries import only the system's own DLLs, so that they run on a bare Windows:
#
#   CheckImports.sh FILE.exe|FILE.dll|FILE.vst3 ...
#
# A DLL counts as the system's when Wine ships it (Wine implements Windows' system DLLs and nothing else);
# the mingw-w64 runtime's DLLs (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) and zlib1 are not among them.
# A file named .vst3 must also export GetPluginFactory, the entry point VST3 hosts look for. Prints each
# file's imports; exits non-zero at the first file that fails.
set -u

system_dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
[ -d "$system_dlls" ] || { echo "Wine's Windows DLLs are not in $system_dlls" >&2; exit 2; }
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" > /dev/null || { echo "$objdump is not installed" >&2; exit 2; }

for file in "$@"; do
    headers=$("$objdump" -p "$file") || { echo "FAIL: $file is not a Windows binary"; exit 1; }
    imports=$(awk '/DLL Name:/ { print $3 }' <<< "$headers" | sort -u)
    echo "$file imports: $(tr '\n' ' ' <<< "$imports")"
    for dll in $imports; do
        lower=$(tr '[:upper:]' '[:lower:]' <<< "$dll")
        [ -f "$system_dlls/$lower" ] || { echo "FAIL: $file imports $dll, which is not a Windows system DLL"; exit 1; }
    done
    if [[ "$file" == *.vst3 ]]; then
        # The export table lists "[ordinal] name" lines after "[Ordinal/Name Pointer] Table".
        sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<< "$headers" | grep -qw GetPluginFactory \
            || { echo "FAIL: $file does not export GetPluginFactory"; exit 1; }
    fi
done
echo "PASS: only system DLLs imported"
