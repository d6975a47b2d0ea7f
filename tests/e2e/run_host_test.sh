#!/usr/bin/env bash
# make run's script end to end, in a state root whose path has a space and a
# comma (each escaped in the bus address, where a comma separates keys): it
# starts every piece and serves emdctl, refuses a second run on the same root
# naming the first, and on SIGTERM stops every piece and leaves no socket.
# usage: run_host_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
script="$(cd "$(dirname "$0")/../.." && pwd)/tools/run_host.sh"
work=$(mktemp -d)
export EMD_ROOT="$work/state root, one"
unset DBUS_SESSION_BUS_ADDRESS EMD_BT_TRANSPORT EMD_BT_SNOOP
log="$work/run.log"
run_pid=""
readonly kDeadlineSeconds=60

cleanup() {
    if [ -n "$run_pid" ]; then kill -TERM "$run_pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    cat "$log" >&2
    exit 1
}

# Waits until "$@" holds, for at most kDeadlineSeconds.
wait_for() {
    local deadline=$((SECONDS + kDeadlineSeconds))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

"$script" "$build" > "$log" 2>&1 &
run_pid=$!
wait_for grep -q '^ready;' "$log" || fail "the stack did not come up"
answer=$("$build/bin/emdctl" setSmsFormat 1) || fail "emdctl could not call the service"
[ "$answer" = true ] || fail "setSmsFormat answered '$answer'"

if second=$("$script" "$build" 2>&1); then fail "a second run on the same root started"; fi
[[ $second == *"make run (pid $run_pid) is already running on $EMD_ROOT"* ]] || fail "the second run said: $second"

pieces=$(tail -n +2 "$EMD_ROOT/run/make-run.lock" | cut -d ' ' -f 2)
[ -n "$pieces" ] || fail "the lock names no piece"
kill -TERM "$run_pid"
status=0
wait "$run_pid" || status=$?
run_pid=""
[ "$status" -eq 143 ] || fail "the run ended with status $status on SIGTERM"
for pid in $pieces; do
    if kill -0 "$pid" 2>/dev/null; then fail "piece $pid still runs"; fi
done
sockets=$(find "$EMD_ROOT" -type s)
[ -z "$sockets" ] || fail "sockets left behind: $sockets"
echo "PASS"
