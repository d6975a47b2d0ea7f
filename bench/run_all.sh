#!/usr/bin/env bash
# Runs every benchmark program and prints one table of their results (each
# program prints its rows as Markdown). With --record, the table also goes to
# bench/RESULTS.md with the date and the machine, in place of the one there;
# the notes below the table stay.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
record=${2:-}
bin=$build/bin
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for bench in binding_bench tools_bench config_files_bench nfc_bench bluetooth_bench; do
    echo "running $bench..." >&2
    "$bin/$bench" --benchmark_min_time=1 --benchmark_color=false 2>/dev/null | sed "s/\x1b\[[0-9;]*m//g" | grep "^| " >> "$rows"
done
table=$( { echo "| operation | this project | raw or peer reference | ratio | floor: the contract's own cost, same run | ratio to floor | goal |"
           echo "|---|---|---|---|---|---|---|"
           cat "$rows"; } )
echo "$table"
if [ "$record" = "--record" ]; then
    here=$(cd "$(dirname "$0")" && pwd)
    # What follows the recorded table: the notes on floors and misses.
    notes=$(awk '/^\|/ && !after { table = 1; next } table { after = 1; print }' "$here/RESULTS.md" 2>/dev/null || true)
    { echo "# Benchmark results"
      echo
      echo "Recorded $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores of $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/Mem:/ {print $2}') GiB, by \`make bench\` (bench/run_all.sh)."
      echo
      echo "$table"
      [ -z "$notes" ] || printf '%s\n' "$notes"; } > "$here/RESULTS.md.new"
    mv "$here/RESULTS.md.new" "$here/RESULTS.md"
fi
