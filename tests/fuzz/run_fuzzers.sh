#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each from its seed corpus; new inputs go
# to a scratch corpus, crashes to the scratch directory. Fails on any finding.
# usage: run_fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
seeds=$(cd "$(dirname "$0")/corpus" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for seed in "$seeds"/*/; do
    name=$(basename "$seed")
    mkdir -p "$scratch/$name"
    log="$scratch/$name.log"
    if (cd "$scratch" && "$build/bin/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
            -artifact_prefix="$scratch/$name-" "$scratch/$name" "$seed" > "$log" 2>&1); then
        echo "$name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log"), no finding"
    else
        echo "$name: FAILED"
        tail -40 "$log"
        status=1
    fi
done
exit $status
