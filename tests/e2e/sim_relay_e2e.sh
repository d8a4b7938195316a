#!/usr/bin/env bash
# sim-relay, the demo's relay, as the viewer sees it: over QUIC LULD bands come only to a
# subscription that asked for them, as over WebSocket; and its WebSocket port serves wss
# with the CA it prints, so a viewer pointed at wss:// reads the book.
set -u
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

[ -x "${SIM_RELAY:-}" ] || fail "SIM_RELAY is not set to the simulated relay"
"$SIM_RELAY" --port 0 --ws-port 0 >"$WORK/peer-relay.out" 2>&1 &
echo $! >"$WORK/peer-relay.pid"
wait_for "sim-relay" grep -q "^sim-relay: CA " "$WORK/peer-relay.out"
PORT=$(sed -n 's|^sim-relay: listening on quic://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$WORK/peer-relay.out")
WS=$(sed -n 's|^sim-relay: listening on ws://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$WORK/peer-relay.out")
SSL_CERT_FILE=$(sed -n 's/^sim-relay: CA //p' "$WORK/peer-relay.out")
export SSL_CERT_FILE
BOOK='ABAT L2 \| Depth: 10 \| Spread: \$[0-9]+\.[0-9]{4} \| Updates: [0-9]+'
BAND=' LULD: ▲[0-9]+\.[0-9]{2} / ▼[0-9]+\.[0-9]{2}'

# 1. QUIC without --luld-enabled: 'l' shows the line, but no band ever comes. The relay's
# opening band would come before its snapshot, and later ones every 10 s of updates.
start abat --quic-url "quic://127.0.0.1:$PORT"
wait_for "the book header" on_screen_re "$BOOK"
keys l
wait_for "the LULD line" on_screen " LULD: connecting..."
before=$(updates_now)
WAIT_LIMIT=40 wait_for "500 more updates" updates_beyond $((before + 500))
on_screen " LULD: connecting..." || fail "a band came to a subscription without LULD"
peer_saw relay "subscribed to LULD bands" && fail "the viewer subscribed to LULD bands"
quit

# 2. QUIC with --luld-enabled: the band comes.
start abat --quic-url "quic://127.0.0.1:$PORT" --luld-enabled
wait_for "the book header" on_screen_re "$BOOK"
wait_for "the LULD band" on_screen_re "$BAND"
peer_saw relay "subscribed to LULD bands" || fail "no LULD subscription seen by the relay"
quit

# 3. wss on the WebSocket port, verified against the printed CA, the key in the URL.
start abat --protocol ws --remote "wss://127.0.0.1:$WS/api/ws/l2" --api-key sim-relay-key
wait_for "the book header" on_screen_re "$BOOK"
head -1 "$LOG" | grep -qF "WebSocket relay mode: wss://127.0.0.1:$WS/api/ws/l2" ||
    fail "not the WebSocket mode over wss"
in_log "L2 WS connected, subscribed to ABAT" || fail "no subscription"
peer_saw relay "wss connection to /api/ws/l2 with an API key" || fail "the relay saw no wss"
quit
key_not_logged sim-relay-key

echo "sim-relay end-to-end: all passed"
