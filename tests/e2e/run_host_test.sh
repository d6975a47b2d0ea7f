#!/usr/bin/env bash
# make run's script end to end, in a state root whose path has a space and a
# comma (each escaped in the bus address, where a comma separates keys): it
# starts every piece and serves emdctl, refuses a second run on the same root
# naming the first, and on SIGTERM stops every piece and leaves no socket,
# also when a piece ignores SIGTERM and a second SIGTERM comes meanwhile; a
# run given a bus where another run's service holds the name does not start;
# the emulator runs with SIGPIPE ignored, and a piece that dies anyway ends
# the run, named with its signal, with status 1 and nothing left behind.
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

pieces=""

# Ends what a failed check left: the run, and any piece that outlived it.
cleanup() {
    if [ -n "$run_pid" ]; then kill -TERM "$run_pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    local pid
    for pid in $pieces; do kill -KILL "$pid" 2>/dev/null || true; done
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

# Starts the run; its pieces' pids in $pieces.
start_run() {
    : > "$log"
    "$script" "$build" > "$log" 2>&1 &
    run_pid=$!
    wait_for grep -q '^ready;' "$log" || fail "the stack did not come up"
    pieces=$(tail -n +2 "$EMD_ROOT/run/make-run.lock" | cut -d ' ' -f 2)
    [ -n "$pieces" ] || fail "the lock names no piece"
}

# Waits for the run to end with status ${1:-143} (SIGTERM's); fails unless
# every piece and socket is gone.
expect_clean_stop() {
    local expected=${1:-143} status=0 pid sockets
    wait "$run_pid" || status=$?
    run_pid=""
    [ "$status" -eq "$expected" ] || fail "the run ended with status $status, not $expected"
    for pid in $pieces; do
        if kill -0 "$pid" 2>/dev/null; then fail "piece $pid still runs"; fi
    done
    sockets=$(find "$EMD_ROOT" -type s)
    [ -z "$sockets" ] || fail "sockets left behind: $sockets"
}

# Whether process $1 is in state $2 (/proc's letter: T stopped, Z ended but not reaped).
in_state() { [ "$(cut -d ' ' -f 3 "/proc/$1/stat" 2>/dev/null)" = "$2" ]; }

# Whether process $1 has ended (a zombie not yet reaped by the run counts).
gone() { [ ! -e "/proc/$1" ] || in_state "$1" Z; }

# The pid of piece $1 of the run, from its lock file.
piece() { awk -v name="$1" '$1 == name { print $2 }' "$EMD_ROOT/run/make-run.lock"; }

start_run
answer=$("$build/bin/emdctl" setSmsFormat 1) || fail "emdctl could not call the service"
[ "$answer" = true ] || fail "setSmsFormat answered '$answer'"

# The emulator writes to clients that have gone: SIGPIPE (13) is ignored in it.
btvirt=$(piece btvirt)
ignored=$(awk '$1 == "SigIgn:" { print $2 }' "/proc/$btvirt/status")
(( (0x$ignored >> 12) & 1 )) || fail "btvirt runs with SIGPIPE at its default (SigIgn $ignored)"

if second=$("$script" "$build" 2>&1); then fail "a second run on the same root started"; fi
[[ $second == *"make run (pid $run_pid) is already running on $EMD_ROOT"* ]] || fail "the second run said: $second"

# A run on another root given this run's bus finds the name taken: it says
# so and ends, where it once took the other service for its own.
other_log="$work/other.log"
: > "$other_log"
EMD_ROOT="$work/other root" DBUS_SESSION_BUS_ADDRESS=$(grep -o 'unix:path=[^ ]*' "$log" | head -n 1) \
    "$script" "$build" > "$other_log" 2>&1 &
other_pid=$!
wait_for grep -q -e "did not register" -e '^ready;' "$other_log" || fail "the other run said: $(cat "$other_log")"
if grep -q '^ready;' "$other_log"; then
    kill -TERM "$other_pid"
    fail "a run on a bus whose service name is taken said it was ready: $(cat "$other_log")"
fi
other_status=0
wait "$other_pid" || other_status=$?
[ "$other_status" -eq 1 ] || fail "the other run ended with status $other_status"
grep -q "run_host: emd_service did not register" "$other_log" || fail "the other run said: $(cat "$other_log")"

kill -TERM "$run_pid"
expect_clean_stop

# The service stopped (SIGTERM stays pending): the run waits for it, and a
# second SIGTERM then must not cut the stop short.
start_run
service=$(awk '$1 == "emd_service" { print $2 }' "$EMD_ROOT/run/make-run.lock")
bus=$(awk '$1 == "dbus-daemon" { print $2 }' "$EMD_ROOT/run/make-run.lock")
kill -STOP "$service"
wait_for in_state "$service" T || fail "the service did not stop"
kill -TERM "$run_pid"
wait_for gone "$bus" || fail "the bus did not end"
kill -TERM "$run_pid"
expect_clean_stop
grep -q "emd_service (pid $service) ignored SIGTERM; killing it" "$log" || fail "the stubborn service was not named"

# A piece that dies ends the run, which says which and how, and stops the rest.
start_run
btvirt=$(piece btvirt)
kill -KILL "$btvirt"
expect_clean_stop 1
grep -q "run_host: btvirt (pid $btvirt) was killed by SIGKILL; stopping the rest" "$log" ||
    fail "the run did not say which piece died and how"
echo "PASS"
