#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each from its seed corpus, as many at a
# time as there are cores (FUZZ_JOBS overrides), each on one core. New inputs
# go to a scratch corpus that is removed at exit; an input that crashes a
# target (or times out, or runs it out of memory) is kept in
# BUILD_DIR/fuzz-findings/TARGET/, and the command that reruns it is printed.
# Each target's report is printed whole, in the order of the seeds. Fails on
# any finding.
# usage: run_fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
jobs=${FUZZ_JOBS:-$(nproc)}
seeds=$(cd "$(dirname "$0")/corpus" && pwd)
findings="$build/fuzz-findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs one target and reports on it; fails on a finding.
run_target() {
    local seed=$1 name
    name=$(basename "$seed")
    mkdir -p "$scratch/$name" "$findings/$name"
    local log="$scratch/$name.log" stamp="$scratch/$name.start" status=0
    touch "$stamp"
    if (cd "$scratch" && "$build/bin/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
            -artifact_prefix="$findings/$name/" "$scratch/$name" "$seed" > "$log" 2>&1); then
        echo "$name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log"), no finding"
    else
        echo "$name: FAILED"
        tail -40 "$log"
        status=1
        local kept=0 input
        # One kept input a line; the rerun command is quoted for the shell,
        # so that it also works where the build folder's path has a space.
        while IFS= read -r input; do
            kept=1
            echo "$name: kept $input"
            printf '  rerun:'
            [ -z "${ASAN_OPTIONS:-}" ] || printf ' ASAN_OPTIONS=%q' "$ASAN_OPTIONS"
            [ -z "${UBSAN_OPTIONS:-}" ] || printf ' UBSAN_OPTIONS=%q' "$UBSAN_OPTIONS"
            printf ' %q %q\n' "$build/bin/$name" "$input"
        done < <(find "$findings/$name" -type f -newer "$stamp")
        if [ "$kept" -eq 0 ]; then
            echo "$name: no input was kept (the target failed outside an input); the log is above"
        fi
    fi
    rmdir "$findings/$name" 2>/dev/null || true    # kept only when it holds a finding
    return $status
}

targets=()
for seed in "$seeds"/*/; do
    name=$(basename "$seed")
    targets+=("$name")
    # A free slot first: wait for one of the running targets to end.
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    (run_target "$seed" > "$scratch/$name.report" 2>&1 || touch "$scratch/$name.failed") &
done
wait
status=0
for name in "${targets[@]}"; do
    cat "$scratch/$name.report"
    [ ! -e "$scratch/$name.failed" ] || status=1
done
rmdir "$findings" 2>/dev/null || true
exit $status
