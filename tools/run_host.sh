#!/usr/bin/env bash
# Starts the host stack in the foreground until Ctrl-C: a private D-Bus bus
# (unless DBUS_SESSION_BUS_ADDRESS is already given), BlueZ's controller
# emulator, the NFC stack simulator and emd_service, all under one EMD_ROOT.
#
# The run owns every piece it starts and nothing else: its own controller
# emulator, whose fixed /tmp sockets land in $EMD_ROOT/run/btvirt through a
# private mount namespace; one run per EMD_ROOT, held by a lock whose file
# names the run's pid; on Ctrl-C (or when any piece ends) every piece is
# stopped and its sockets removed. A piece that ends by itself is named, with
# how it ended and the last lines of its log, and the run exits with 1.
#
# usage: run_host.sh BUILD_DIR         starts the stack
#        run_host.sh --check-free      exits 1, naming the run, when EMD_ROOT is in use
set -euo pipefail
. "$(dirname "$0")/run_host_lib.sh"

root="${EMD_ROOT:-${XDG_STATE_HOME:-$HOME/.local/state}/emd/root}"
mkdir -p "$root/run"
root=$(cd "$root" && pwd)
lock="$root/run/make-run.lock"
readonly kStopSeconds=5      # how long a piece may take to end on SIGTERM
readonly kStartSeconds=10    # how long a piece may take to come up

# Says who holds the lock of this EMD_ROOT.
holder() {
    local pid
    pid=$(head -n 1 "$lock" 2>/dev/null | tr -dc '0-9')
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        echo "make run (pid $pid) is already running on $root; stop it with Ctrl-C in its terminal, or kill $pid"
    else
        echo "pieces of an earlier make run (pid ${pid:-unknown}, gone) still run on $root:" \
            "$(tail -n +2 "$lock" 2>/dev/null | tr '\n' ' ')"
    fi
}

# Takes the lock on descriptor 9, or exits naming its holder. The pieces
# inherit the descriptor, so the lock is held until the last of them ends.
take_lock() {
    exec 9<>"$lock"
    if ! flock -n 9; then
        echo "run_host: $(holder)" >&2
        exit 1
    fi
    echo "$$" > "$lock"
}

if [ "${1:-}" = "--check-free" ]; then
    [ -e "$lock" ] || exit 0
    exec 9<"$lock"
    flock -n 9 || { echo "run_host: $(holder)" >&2; exit 1; }
    exit 0
fi

build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
take_lock
export EMD_ROOT="$root"
# The device directories the programs expect to exist.
mkdir -p "$root/data/vendor/gps" "$root/vendor/etc"

# Each piece runs in a session of its own, so that Ctrl-C reaches only this
# script, which stops them in order (the service first, the bus last).
pids=()
names=()
logs=()    # each piece's own log file, "" when it writes to this terminal
sockets=()
btdir="$root/run/btvirt"

# Records a piece (pid, name, its log file if any): its pid goes into the
# lock file for the message above.
started() {
    pids+=("$1")
    names+=("$2")
    logs+=("${3:-}")
    echo "$2 $1" >> "$lock"
}

# Waits until test "$@" holds, for at most kStartSeconds.
wait_for() {
    local deadline=$((SECONDS + kStartSeconds))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

stop() {
    # A second Ctrl-C while the pieces end would leave the rest running: the
    # stop is bounded (kStopSeconds, then SIGKILL), so it is let finish.
    trap - EXIT
    trap '' INT TERM
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
    local deadline=$((SECONDS + kStopSeconds))
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        while kill -0 "${pids[i]}" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
        if kill -0 "${pids[i]}" 2>/dev/null; then
            echo "run_host: ${names[i]} (pid ${pids[i]}) ignored SIGTERM; killing it" >&2
            kill -KILL "${pids[i]}" 2>/dev/null || true
        fi
    done
    wait 2>/dev/null || true
    rm -f "${sockets[@]}" "$btdir"/bt-server-*
    rm -rf "$btdir"
    : > "$lock"
    echo "stopped; nothing of this run is left running"
}
trap stop EXIT
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM

fail() {
    echo "run_host: $*" >&2
    exit 1
}

# The bus: a private one unless one is given.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    socket="$root/run/dbus.sock"
    rm -f "$socket"
    sockets+=("$socket")
    address="unix:path=$(address_value "$socket")"
    setsid dbus-daemon --session --nofork --nopidfile --address="$address" \
        > "$root/run/dbus-daemon.log" 2>&1 &
    started $! dbus-daemon "$root/run/dbus-daemon.log"
    export DBUS_SESSION_BUS_ADDRESS="$address"
    wait_for accepts_connections "$socket" || fail "dbus-daemon did not open $socket: $(cat "$root/run/dbus-daemon.log")"
    echo "bus:          $DBUS_SESSION_BUS_ADDRESS (private)"
else
    echo "bus:          $DBUS_SESSION_BUS_ADDRESS (given)"
fi

# BlueZ's dual-mode controller emulator, in a mount namespace of its own
# where $btdir is /tmp: its sockets /tmp/bt-server-* are files of this run.
# The shim stands in for the AF_ALG crypto sockets that some kernels lack; it
# is copied beside the sockets so that it is reachable inside the namespace.
# The emulator writes to sockets whose client has gone (a client that closes
# while its answer is under way): SIGPIPE, ignored, turns that into a failed
# write for that one client instead of the emulator's end.
rm -rf "$btdir"
mkdir -p "$btdir"
cp "$build/lib/af_alg_shim.so" "$btdir/af_alg_shim.so"
namespaces=-m
[ "$(id -u)" -eq 0 ] || namespaces=-Urm    # a user namespace makes us root in it
setsid unshare "$namespaces" sh -c 'trap "" PIPE; mount --bind "$1" /tmp && LD_PRELOAD=/tmp/af_alg_shim.so exec btvirt -s' \
    sh "$btdir" > "$btdir/btvirt.log" 2>&1 &
started $! btvirt "$btdir/btvirt.log"
wait_for accepts_connections "$btdir/bt-server-bredrle" || fail "btvirt did not start: $(cat "$btdir/btvirt.log")"
export EMD_BT_TRANSPORT="${EMD_BT_TRANSPORT:-unix:$btdir/bt-server-bredrle}"
echo "controller:   $btdir/bt-server-bredrle (btvirt, dual mode, this run's own)"

nfc_socket="$root/data/vendor/nfc_socket/bxvnfc_server"
sockets+=("$nfc_socket")
rm -f "$nfc_socket"    # a socket left by a killed run would pass for this one's
setsid "$bin/nfc_stack_sim" &
started $! nfc_stack_sim
wait_for accepts_connections "$nfc_socket" || fail "nfc_stack_sim did not open $nfc_socket"
echo "NFC stack:    $nfc_socket (nfc_stack_sim, echo)"

(cd "$root" && exec setsid "$bin/emd_service") &
started $! emd_service
# Whether this run's service holds the name: on a given bus another run's
# service may hold it, and this one's registration then fails.
registered() {
    dbus-send --bus="$DBUS_SESSION_BUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetConnectionUnixProcessID \
        string:vendor.brixvale.hardware.engineermode.EmHidlServer 2>/dev/null |
        grep -qw "uint32 ${pids[-1]}"
}
wait_for registered || fail "emd_service did not register on $DBUS_SESSION_BUS_ADDRESS (is another service there?)"

echo "EMD_ROOT:     $root"
echo "properties:   $root/dev/__properties__"
echo "emd_service:  pid ${pids[-1]}, log below"
echo "try:          $bin/emdctl setSmsFormat 1    then    $bin/getprop persist.vendor.radio.smsformat"
echo "ready; Ctrl-C stops everything."
# A piece that ends by itself ends the run: say which, how, and what its log
# said last (the stop removes the emulator's log with its folder).
status=0
ended=""
wait -n -p ended "${pids[@]}" || status=$?
for i in "${!pids[@]}"; do
    [ "${pids[i]}" = "$ended" ] || continue
    echo "run_host: ${names[i]} (pid $ended) $(how_it_ended "$status"); stopping the rest" >&2
    if [ -n "${logs[i]}" ] && [ -s "${logs[i]}" ]; then
        echo "run_host: the last lines of its log (${logs[i]}):" >&2
        tail -n 5 "${logs[i]}" | sed 's/^/    /' >&2
    fi
done
exit 1
