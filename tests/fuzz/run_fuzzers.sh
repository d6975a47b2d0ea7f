#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each from its seed corpus. New inputs go
# to a scratch corpus that is removed at exit; an input that crashes a target
# (or times out, or runs it out of memory) is kept in
# BUILD_DIR/fuzz-findings/TARGET/, and the command that reruns it is printed.
# Fails on any finding.
# usage: run_fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
seeds=$(cd "$(dirname "$0")/corpus" && pwd)
findings="$build/fuzz-findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for seed in "$seeds"/*/; do
    name=$(basename "$seed")
    mkdir -p "$scratch/$name" "$findings/$name"
    log="$scratch/$name.log"
    stamp="$scratch/$name.start"
    touch "$stamp"
    if (cd "$scratch" && "$build/bin/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
            -artifact_prefix="$findings/$name/" "$scratch/$name" "$seed" > "$log" 2>&1); then
        echo "$name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log"), no finding"
    else
        echo "$name: FAILED"
        tail -40 "$log"
        status=1
        found=$(find "$findings/$name" -type f -newer "$stamp")
        if [ -z "$found" ]; then
            echo "$name: no input was kept (the target failed outside an input); the log is above"
        fi
        for input in $found; do
            echo "$name: kept $input"
            echo "  rerun: ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS }${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS }$build/bin/$name $input"
        done
    fi
    rmdir "$findings/$name" 2>/dev/null || true    # kept only when it holds a finding
done
rmdir "$findings" 2>/dev/null || true
exit $status
