#!/usr/bin/env bash
# Starts the host stack in the foreground until Ctrl-C: a private D-Bus bus
# (unless DBUS_SESSION_BUS_ADDRESS is already given), BlueZ's controller
# emulator, the NFC stack simulator and emd_service, all under one EMD_ROOT.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
root="${EMD_ROOT:-${XDG_STATE_HOME:-$HOME/.local/state}/emd/root}"
# The device directories the programs expect to exist.
mkdir -p "$root/run" "$root/data/vendor/gps" "$root/vendor/etc"
root=$(cd "$root" && pwd)
export EMD_ROOT="$root"

pids=()
stop() {
    trap - INT TERM EXIT
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    echo "stopped"
}
trap stop INT TERM EXIT

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    socket="$root/run/dbus.sock"
    rm -f "$socket"
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$socket" &
    pids+=($!)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$socket"
    for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
    echo "bus:          $DBUS_SESSION_BUS_ADDRESS (private)"
else
    echo "bus:          $DBUS_SESSION_BUS_ADDRESS (given)"
fi

# BlueZ's dual-mode controller emulator; its sockets are /tmp/bt-server-*,
# where the service's default EMD_BT_TRANSPORT looks. The shim stands in for
# the AF_ALG crypto sockets that some kernels lack.
if [ -S /tmp/bt-server-bredrle ] && pgrep -x btvirt > /dev/null; then
    echo "controller:   /tmp/bt-server-bredrle (a btvirt already running)"
else
    rm -f /tmp/bt-server-*
    LD_PRELOAD="$build/lib/af_alg_shim.so" btvirt -s &
    pids+=($!)
    for _ in $(seq 100); do [ -S /tmp/bt-server-bredrle ] && break; sleep 0.05; done
    echo "controller:   /tmp/bt-server-bredrle (btvirt, dual mode)"
fi
export EMD_BT_TRANSPORT="${EMD_BT_TRANSPORT:-unix:/tmp/bt-server-bredrle}"

"$bin/nfc_stack_sim" &
pids+=($!)
echo "NFC stack:    $root/data/vendor/nfc_socket/bxvnfc_server (nfc_stack_sim, echo)"

(cd "$root" && exec "$bin/emd_service") &
pids+=($!)

echo "EMD_ROOT:     $root"
echo "properties:   $root/dev/__properties__"
echo "emd_service:  pid ${pids[-1]}, log below"
echo "try:          $bin/emdctl setSmsFormat 1    then    $bin/getprop"
echo "Ctrl-C stops everything."
wait -n "${pids[@]}" || true
