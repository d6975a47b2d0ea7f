# Helpers of run_host.sh, sourced by it and by their unit test.

# PATH as a value of a D-Bus address: every byte but [-0-9A-Za-z_/.\*] as %XX
# (dbus-daemon refuses an address with a bare space).
address_value() {
    local LC_ALL=C text=$1 escaped="" c i
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        case $c in
            [-0-9A-Za-z_/.\\*]) escaped+=$c ;;
            *) escaped+=$(printf '%%%02x' "'$c") ;;
        esac
    done
    printf '%s' "$escaped"
}

# How a piece ended, from the status that wait gave for it: "was killed by
# SIGPIPE" for a signal (status 128 + its number), else "exited with status N".
how_it_ended() {
    local status=$1 signal
    if [ "$status" -gt 128 ] && signal=$(kill -l $((status - 128)) 2>/dev/null); then
        echo "was killed by SIG$signal"
    else
        echo "exited with status $status"
    fi
}

# Whether the Unix socket at PATH takes a connection now. A server makes its
# socket file (bind) a moment before it accepts (listen), so the file alone
# does not say a piece is ready.
accepts_connections() {
    python3 - "$1" <<'PY' 2>/dev/null
import socket, sys
with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
    s.settimeout(1)
    s.connect(sys.argv[1])
PY
}
