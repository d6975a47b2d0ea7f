#!/usr/bin/env bash
# The helpers of make run's script: the bus address escapes a path as D-Bus
# reads it back (every byte but [-0-9A-Za-z_/.\*] as %XX, so that a space, a
# comma or a semicolon cannot end the path or the address), and how a piece
# ended reads as its signal or its status.
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/run_host_lib.sh"

failures=0
check() {  # check WHAT GOT EXPECTED
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: got '$2', expected '$3'" >&2
        failures=$((failures + 1))
    fi
}

# D-Bus's reading of an escaped value: %XX is the byte XX.
unescape() {
    local LC_ALL=C text=$1 out="" byte i
    for ((i = 0; i < ${#text}; i++)); do
        if [ "${text:i:1}" = "%" ]; then
            printf -v byte "\\x${text:i+1:2}"
            out+=$byte
            i=$((i + 2))
        else
            out+=${text:i:1}
        fi
    done
    printf '%s' "$out"
}

# path | its escaped form
while IFS='|' read -r path escaped; do
    check "address_value '$path'" "$(address_value "$path")" "$escaped"
done <<'CASES'
/home/you/.local/state/emd/root/run/dbus.sock|/home/you/.local/state/emd/root/run/dbus.sock
/tmp/state root, one/run/dbus.sock|/tmp/state%20root%2c%20one/run/dbus.sock
/tmp/a;b=c/dbus.sock|/tmp/a%3bb%3dc/dbus.sock
/tmp/100%/it's~"q"|/tmp/100%25/it%27s%7e%22q%22
/tmp/back\slash*-_.|/tmp/back\slash*-_.
/tmp/é|/tmp/%c3%a9
CASES
check "address_value of a tab and a newline" "$(address_value $'a\tb\nc')" "a%09b%0ac"

# Every byte but NUL (which a path cannot hold) comes back whole, and only
# the bytes D-Bus allows bare stay bare.
all="" byte=""
for ((b = 1; b < 256; b++)); do
    printf -v byte '\\x%02x' "$b"
    printf -v byte "$byte"
    all+=$byte
done
escaped=$(address_value "$all")
check "every byte escaped into the allowed alphabet" "$(LC_ALL=C tr -d -- '-0-9A-Za-z_/.\\*%' <<< "$escaped")" ""
check "every byte read back by D-Bus's rule" "$(unescape "$escaped" | od -An -tx1 | tr -d ' \n')" \
    "$(printf '%s' "$all" | od -An -tx1 | tr -d ' \n')"

# status | how the piece ended
while IFS='|' read -r status said; do
    check "how_it_ended $status" "$(how_it_ended "$status")" "$said"
done <<'CASES'
0|exited with status 0
1|exited with status 1
141|was killed by SIGPIPE
137|was killed by SIGKILL
139|was killed by SIGSEGV
CASES

# A socket file alone is not a ready piece: only a socket that listens
# accepts. (A missing path, a plain file and a socket bound by a process that
# never listened are all refused.)
scratch=$(mktemp -d)
listener=""
cleanup() {
    [ -z "$listener" ] || kill "$listener" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$scratch/bound"
: > "$scratch/plain"
python3 -c '
import os, signal, socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(8)
open(sys.argv[2], "w").close()
signal.pause()
' "$scratch/listening" "$scratch/ready" &
listener=$!
deadline=$((SECONDS + 10))
until [ -e "$scratch/ready" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
answer() { if accepts_connections "$1"; then echo yes; else echo no; fi; }
check "accepts_connections of a listening socket" "$(answer "$scratch/listening")" yes
check "accepts_connections of a socket that never listened" "$(answer "$scratch/bound")" no
check "accepts_connections of a plain file" "$(answer "$scratch/plain")" no
check "accepts_connections of a missing path" "$(answer "$scratch/missing")" no

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
