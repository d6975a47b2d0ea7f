#!/usr/bin/env bash
# Compiles every device source of emd_service against the interface headers
# that Debian's hidl-gen generates, as the device build does, so that a method
# whose signature no longer matches the generated IEmd, IEmCallback or
# IEmNfcResponse fails here.
#
# Usage: check_device_build.sh OUT_DIR [C++ compiler]
#
# Include path, in order: hidl-gen's output; tests/device/include (what the
# device runtime provides and the host runtime lacks); links to exactly those
# host runtime headers that hidl-gen's headers include; the vendor Bluetooth
# library headers; Debian's Android platform headers (liblog, libutils,
# libcutils). Nothing else of platform/ is visible, so a device source that
# includes a host-only header fails too.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
cxx=${2:-c++}
package=vendor.brixvale.hardware.engineermode
roots=(-p "$top" -r android.hidl:platform/hidl/base_hal -r "$package:interface")
host_runtime=$top/platform/hidl/include

rm -rf "$out"
mkdir -p "$out/gen" "$out/runtime"

versions=()
for dir in "$top"/interface/[0-9]*.[0-9]*/; do
    versions+=("$(basename "$dir")")
done
for version in "${versions[@]}"; do
    hidl-gen -o "$out/gen" "${roots[@]}" -L c++-headers "$package@$version"
done

# The host runtime headers that the generated headers include (directly or
# through another host runtime header).
pending=$(grep -rhoE '^#include <[^>]+>' "$out/gen" | sed -E 's/^#include <(.*)>$/\1/' | sort -u)
while [ -n "$pending" ]; do
    next=""
    for header in $pending; do
        if [ -f "$host_runtime/$header" ] && [ ! -e "$out/runtime/$header" ]; then
            mkdir -p "$out/runtime/$(dirname "$header")"
            ln -s "$host_runtime/$header" "$out/runtime/$header"
            next+=$'\n'$(grep -hoE '^#include <[^>]+>' "$host_runtime/$header" | sed -E 's/^#include <(.*)>$/\1/')
        fi
    done
    pending=$(echo "$next" | sort -u | sed '/^$/d')
done

includes=(-I "$out/gen" -I "$top/tests/device/include" -I "$out/runtime" -I "$top/platform/bt/include")
for part in "$top"/emd_service/*/; do
    includes+=(-I "$part")
done
includes+=(-isystem /usr/include/android)
flags=(-std=c++17 -fsyntax-only -Wall -Wextra -Werror)

mapfile -t sources < <(cd "$top" && find emd_service -name '*.cpp' -not -path '*/test/*' | sort)
if [ ${#sources[@]} -eq 0 ]; then
    echo "no device sources found under $top/emd_service"
    exit 1
fi
failed=()
for source in "${sources[@]}"; do
    if ! "$cxx" "${flags[@]}" "${includes[@]}" "$top/$source"; then
        failed+=("$source")
    fi
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "do not compile against the generated interface headers: ${failed[*]}"
    exit 1
fi
echo "${#sources[@]} device sources of emd_service compile against hidl-gen's headers of $package@{${versions[*]}}"
