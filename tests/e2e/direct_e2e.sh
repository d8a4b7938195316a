#!/usr/bin/env bash
# The direct TWS API transport against the fake gateway, with the LULD band from the fake
# relay's LULD feed over TLS: connect and subscriptions, the screen fed by depth rows,
# tick-by-tick trades, RT Volume and contract details, the LULD line with 'l', the chart,
# '+'/'-' bounded by --ibkr-rows (also the rows asked for), a symbol switch on a new
# connection, the gateway dropping the connection, and quitting.
set -u
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

KEY="e2e-direct-key-3Vb6Np"
start_peer gw direct
GW=$(peer_value gw gateway_port)
LULD=$(peer_value gw luld_port)
export SSL_CERT_FILE=$(peer_value gw ca)

start aapl --protocol direct --port "$GW" --client-id 7 --ibkr-rows 6 --depth 5 \
    --remote "wss://127.0.0.1:$LULD/api/ws/l2" --api-key "$KEY"

# 1. Connected and subscribed.
wait_for "the book header" on_screen_re 'AAPL L2 \| Depth: 5 \| Spread: \$0\.0500 \| Updates: [0-9]+'
head -1 "$LOG" | grep -qF "Direct IBKR mode: 127.0.0.1:$GW (client_id=7)" || fail "the mode line is not the first log line"
in_log "Connecting to IBKR at 127.0.0.1:$GW (client_id=7)" || fail "no connecting line"
in_log "Connected to IBKR at 127.0.0.1:$GW" || fail "no connected line"
in_log "Subscribing to market depth for AAPL (6 rows, smart_depth=true)" || fail "no depth subscription line"
peer_saw gw "start-api client_id=7" || fail "the gateway saw another client id"
peer_saw gw "depth-request AAPL rows=6" || fail "the depth request did not ask for --ibkr-rows rows"
wait_for "the trade request" peer_saw gw "trades-request AAPL"
wait_for "the market data request" peer_saw gw "market-data-request AAPL"
wait_for "the contract request" peer_saw gw "contract-request AAPL"

# 2. The screen: four levels a side.
wait_for "the contract line" on_screen " AAPL E2E Holdings | Technology / Semiconductors"
wait_for "the volume line" on_screen " Vol: 1.2M  VWAP: 10.02"
off_screen " LULD: " || fail "a LULD line before 'l'"
off_screen "⚠ Depth:" || fail "a depth status line in direct mode"
expect_top_levels \
    "      250      █████     9.98 │ 10.07    ████       200" \
    "      150        ███     9.97 │ 10.08    ███        120"
wait_for "the tape" on_screen " 14:30:01    10.05     100  NSDQ"
expect_tape_and_updates

# 3. 'l' starts the LULD feed: the key in its URL, the band on the screen; 'l' again
# closes it.
keys l
wait_for "the LULD band" on_screen " LULD: ▲11.00 / ▼9.00"
in_log "LULD WS connected, subscribed to AAPL" || fail "no LULD connected line"
peer_saw gw "ws-session 0 /api/ws/luld?api_key=$KEY" || fail "the LULD feed did not get the key in the URL"
keys l
wait_for "the LULD line to go" off_screen " LULD: "
wait_for "the LULD connection to close" peer_saw gw "ws-gone 0"

# 4. The chart.
keys c
wait_for "the chart" on_screen "┌ Price "
braille() { screen | LC_ALL=C grep -q $'\xe2[\xa0-\xa3]'; }
wait_for "the chart's line" braille
keys c
wait_for "the chart to go" off_screen "┌ Price "

# 5. '+' stops at --ibkr-rows, '-' at 1; a chart toggle tells when the keys are handled.
keys +
wait_for "depth 6" on_screen "AAPL L2 | Depth: 6 |"
keys + c
wait_for "the keys to be handled" on_screen "┌ Price "
on_screen "AAPL L2 | Depth: 6 |" || fail "'+' went past --ibkr-rows"
keys - - - - - - - c
wait_for "the keys to be handled" off_screen "┌ Price "
on_screen "AAPL L2 | Depth: 1 |" || fail "'-' did not stop at 1"
off_screen "9.99" || fail "a second level shown at depth 1"

# 6. A symbol switch: the old connection released, a new one with a fresh book.
keys / m s f t Enter
wait_for "the new book" on_screen_re 'MSFT L2 \| Depth: 5 \| Spread: \$0\.0500 \| Updates: [0-9]+'
in_log "Switching symbol: AAPL -> MSFT" || fail "no switch line"
wait_for "the release line" in_log "IBKR direct connection released for AAPL"
wait_for "the second connect" log_count_at_least "Connected to IBKR at 127.0.0.1:$GW" 2
wait_for "the new company" on_screen " MSFT E2E Holdings | Technology / Semiconductors"
wait_for "the new tape" on_screen " 14:30:03    20.06      75  BATS"
on_screen "      500 ██████████    20.00 │ 20.05    ████████   400" || fail "no new ladder"
screen | grep -qE '(^|[^0-9])1[01]\.[0-9]{2}' && fail "a price of the old book is still shown"

# 7. The gateway drops the connection: the depth stream ends and the header says so.
kill -USR1 "$(peer_pid gw)"
wait_for "the disconnected header" on_screen "MSFT L2 | DISCONNECTED"
wait_for "the stream end line" in_log "Market depth stream ended for MSFT"

quit
key_not_logged "$KEY"
echo "direct end-to-end: all passed"
