#!/usr/bin/env bash
# The AddressSanitizer stage's build folder is clang's: one that another
# compiler configured (CMake keeps a folder's first compiler whatever CC and
# CXX say later) is made afresh before configure-asan configures it; clang's
# own folder, and no folder, are left as they are.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A build folder whose cache names compiler.
folder() {
    mkdir -p "$work/$1"
    printf 'CMAKE_CXX_COMPILER:FILEPATH=%s\n' "$2" > "$work/$1/CMakeCache.txt"
}

check_dir() {
    make -s -C "$top" --no-print-directory asan-dir-compiler ASAN_DIR="$work/$1" > /dev/null
}

folder gxx /usr/bin/c++
check_dir gxx
[ ! -e "$work/gxx" ] || fail "a folder g++ configured was kept"

folder clang /usr/bin/clang++
check_dir clang
[ -f "$work/clang/CMakeCache.txt" ] || fail "clang's own folder was removed"

check_dir none || fail "no folder at all is an error"

# configure-asan checks the folder before it configures it.
plan=$(make -n -C "$top" --no-print-directory configure-asan ASAN_DIR="$work/plan")
check_line=$(grep -n 'CMAKE_CXX_COMPILER' <<< "$plan" | head -1 | cut -d: -f1)
configure_line=$(grep -n 'cmake -S' <<< "$plan" | head -1 | cut -d: -f1)
[ -n "$check_line" ] && [ -n "$configure_line" ] && [ "$check_line" -lt "$configure_line" ] ||
    fail "configure-asan does not check its folder's compiler before configuring it"
echo "PASS"
