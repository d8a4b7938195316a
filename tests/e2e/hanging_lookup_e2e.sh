#!/usr/bin/env bash
# A relay host name whose lookup hangs (the system's name server is a silent one on the
# loopback): the viewer stays live. With one, two and the default number of workers, a
# settings change from the hanging QUIC relay to a reachable WebSocket relay shows that
# relay's book, a symbol switch shows the next one, and q ends the viewer at once, the
# lookup still hanging; a WebSocket relay whose lookup hangs does not delay q either.
#
# The name server is replaced in a private mount and network namespace, which takes root;
# without it the script says why and ctest reports it as skipped.
set -u

source "$(dirname "$0")/lib.sh"
e2e_private_namespace "$0" "$@"
e2e_init "$@"
REAL_BIN=$BIN

# Names come from the hosts file, then from the silent server, which keeps each lookup
# waiting for half a minute and more.
private_resolver "timeout:30 attempts:2"

# The silent name server: it reads every query and answers none.
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
"$PY" -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    s.recvfrom(4096)
    print("query", flush=True)
' >"$WORK/peer-dns.out" 2>&1 &
echo $! >"$WORK/peer-dns.pid"
wait_for "the silent name server" grep -qx ready "$WORK/peer-dns.out"

start_peer relay ws
PORT=$(peer_value relay port)
export SSL_CERT_FILE=$(peer_value relay ca)
RELAY="wss://127.0.0.1:$PORT/api/ws/l2"
HUNG_QUIC="quic://relay.hang.test:4433"
HUNG_WS="wss://relay.hang.test/api/ws/l2"

queries() { grep -cx query "$WORK/peer-dns.out"; }
queries_beyond() { [ "$(queries)" -gt "$1" ]; }

# The hang lasts at least 30 s; everything below must come well within it.
FAST=10

for workers in 1 2 default; do
    echo "--- workers: $workers"
    viewer_with "$workers"
    rm -f "$SETTINGS"

    # 1. The QUIC relay's name is being looked up and never answered.
    asked=$(queries)
    start aapl --protocol quic --quic-url "$HUNG_QUIC" --remote "$HUNG_WS"
    wait_for "the disconnected header" on_screen " AAPL L2 | DISCONNECTED"
    wait_for "the lookup of the QUIC relay" queries_beyond "$asked"

    # 2. The settings dialog switches to the reachable WebSocket relay.
    keys o
    WAIT_LIMIT=$FAST wait_for "the settings dialog" on_screen " Settings "
    keys BSpace BSpace BSpace BSpace w s Tab
    for _ in $(seq 60); do keys BSpace; done
    keys -l "$RELAY"
    keys Enter
    WAIT_LIMIT=$FAST wait_for "the reload line" in_log "Settings reloaded (protocol=ws, remote=$RELAY"
    WAIT_LIMIT=$FAST wait_for "the relay's book" \
        on_screen_re 'AAPL L2 \| Depth: [0-9]+ \| Spread: \$0\.0500 \| Updates: [0-9]+'
    in_log "L2 QUIC: clean disconnect for AAPL" || fail "the QUIC task did not end at the reload"

    # 3. A symbol switch: the next run's book, as fast.
    keys s i b m Enter
    WAIT_LIMIT=$FAST wait_for "the next book" \
        on_screen_re 'IBM L2 \| Depth: [0-9]+ \| Spread: \$0\.0500 \| Updates: [0-9]+'

    # 4. q ends the viewer while the first lookup still hangs.
    keys q
    WAIT_LIMIT=$FAST expect_exit 0

    # 5. The WebSocket relay's name hangs: the viewer is up, and q ends it at once.
    rm -f "$SETTINGS"
    asked=$(queries)
    start aapl --protocol ws --remote "$HUNG_WS"
    wait_for "the disconnected header" on_screen " AAPL L2 | DISCONNECTED"
    wait_for "the lookup of the WebSocket relay" queries_beyond "$asked"
    in_log "L2 WS connect failed" && fail "the lookup ended early; the name server answered"
    keys q
    WAIT_LIMIT=$FAST expect_exit 0
    in_log "L2 WS connect failed" && fail "the lookup ended before q; the name server answered"
done

echo "hanging lookup end-to-end: all passed"
