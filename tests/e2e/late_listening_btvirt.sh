#!/bin/sh
# btvirt slow to take connections: the files of its controllers' sockets are
# there a while before it listens on them, as they are between the
# emulator's bind and its listen on a loaded machine (a client connecting
# then is refused).
set -e
python3 -c '
import socket, sys
for path in sys.argv[1:]:
    socket.socket(socket.AF_UNIX).bind(path)
' /tmp/bt-server-bredrle /tmp/bt-server-bredr /tmp/bt-server-le
sleep 0.5
exec btvirt "$@"
