#!/usr/bin/env bash
# Runs every benchmark program; each prints its own ratio table.
set -euo pipefail
bin=$(cd "${1:-build}" && pwd)/bin
for bench in binding_bench tools_bench config_files_bench nfc_bench bluetooth_bench; do
    echo "=== $bench"
    "$bin/$bench" --benchmark_min_time=1
done
