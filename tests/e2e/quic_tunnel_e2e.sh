#!/usr/bin/env bash
# The QUIC tunnel transport: the TWS API carried from the viewer's local listener over one
# authenticated QUIC connection to the fake tunnel service and on to the fake gateway,
# with the LULD band from the fake relay's LULD feed. Checks the tunnel's start lines, the
# key on the tunnel's auth stream, the screen fed through the tunnel, the LULD line shown
# from the start and hidden with 'l', the chart, a symbol switch on a new listener, and
# quitting.
set -u
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

KEY="e2e-tunnel-key-8Hs4Kd"
BACKEND="ib-gw.internal:4001"
start_peer gw tunnel
TUNNEL=$(peer_value gw tunnel_port)
LULD=$(peer_value gw luld_port)
export SSL_CERT_FILE=$(peer_value gw ca)
URL="quic://127.0.0.1:$TUNNEL"

start aapl --protocol quic-tunnel --tunnel-quic-url "$URL" --tunnel-ibkr-host "$BACKEND" \
    --api-key "$KEY" --remote "wss://127.0.0.1:$LULD/api/ws/l2" --luld-enabled

# 1. The tunnel is up and the API connection runs through it.
wait_for "the book header" on_screen_re 'AAPL L2 \| Depth: 10 \| Spread: \$0\.0500 \| Updates: [0-9]+'
head -1 "$LOG" | grep -qF "QUIC tunnel mode: $URL -> $BACKEND" || fail "the mode line is not the first log line"
listener=$(sed -n 's/.*Tunnel listener bound on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$LOG" | head -1)
[ -n "$listener" ] || fail "no listener line"
in_log "Tunnel started: 127.0.0.1:$listener -> $URL -> $BACKEND" || fail "no tunnel started line"
in_log "Connecting to IBKR at 127.0.0.1:$listener (client_id=1100)" || fail "the API client did not use the listener"
in_log "Connected to IBKR at 127.0.0.1:$listener" || fail "no connected line"
peer_saw gw "tunnel-auth api_key=$KEY" || fail "the tunnel service did not get the key"
peer_saw gw "start-api client_id=1100" || fail "the gateway saw no API start"
peer_saw gw "depth-request AAPL rows=10" || fail "no depth request"

# 2. The screen, fed through the tunnel; the band from the LULD feed.
wait_for "the contract line" on_screen " AAPL E2E Holdings | Technology / Semiconductors"
wait_for "the volume line" on_screen " Vol: 1.2M  VWAP: 10.02"
wait_for "the LULD band" on_screen " LULD: ▲11.00 / ▼9.00"
peer_saw gw "ws-session 0 /api/ws/luld?api_key=$KEY" || fail "the LULD feed did not get the key in the URL"
expect_top_levels \
    "      250      █████     9.98 │ 10.07    ████       200" \
    "      150        ███     9.97 │ 10.08    ███        120"
wait_for "the tape" on_screen " 14:30:01    10.05     100  NSDQ"
expect_tape_and_updates

# 3. 'l' hides the band and closes the LULD feed; 'c' shows the chart.
keys l
wait_for "the LULD line to go" off_screen " LULD: "
wait_for "the LULD connection to close" peer_saw gw "ws-gone 0"
keys c
wait_for "the chart" on_screen "┌ Price "
braille() { screen | LC_ALL=C grep -q $'\xe2[\xa0-\xa3]'; }
wait_for "the chart's line" braille

# 4. A symbol switch: a new listener, the same tunnel service, a fresh book.
keys / m s f t Enter
wait_for "the new book" on_screen_re 'MSFT L2 \| Depth: 10 \| Spread: \$0\.0500 \| Updates: [0-9]+'
in_log "Switching symbol: AAPL -> MSFT" || fail "no switch line"
wait_for "the second tunnel start" log_count_at_least "Tunnel started: 127.0.0.1:" 2
wait_for "the new company" on_screen " MSFT E2E Holdings | Technology / Semiconductors"
wait_for "the new band" on_screen " LULD: ▲22.00 / ▼18.00"
wait_for "the new tape" on_screen " 14:30:03    20.06      75  BATS"
screen | grep -qE '(^|[^0-9])1[01]\.[0-9]{2}' && fail "a price of the old book is still shown"
peer_saw gw "depth-request MSFT rows=10" || fail "no MSFT depth request"

quit
key_not_logged "$KEY"
echo "quic-tunnel end-to-end: all passed"
