#!/usr/bin/env bash
# The WebSocket relay transport over TLS against the fake relay: the key in the URL only,
# the subscribe texts, the keep-alive answered, the screen fed by binary frames (header,
# ladder with bars and contributors, tape, volume and VWAP, company, depth status, LULD
# band, chart), a sequence gap, the relay dropping the connection and the reconnect after
# 5 s, a symbol switch, and quitting.
set -u
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

KEY="e2e-ws-key-9Tr2Lm"
start_peer relay ws
PORT=$(peer_value relay port)
export SSL_CERT_FILE=$(peer_value relay ca)
URL="wss://127.0.0.1:$PORT/api/ws/l2"

start aapl --protocol ws --remote "$URL" --api-key "$KEY" --depth 3 --luld-enabled

# 1. Connected and subscribed; the key travels in the URL and nowhere in the log.
wait_for "the book header" on_screen_re 'AAPL L2 \| Depth: 3 \| Spread: \$0\.0500 \| Updates: [0-9]+'
head -1 "$LOG" | grep -qxE "[0-9T:.Z-]{27} +INFO tarnwick_tui: WebSocket relay mode: $URL" ||
    fail "the mode line is not the first log line, or shows more than the URL"
in_log "L2 WS connected, subscribed to AAPL (with LULD)" || fail "no subscribed line"
peer_saw relay "ws-session 0 /api/ws/l2?api_key=$KEY" || fail "the relay did not get the key in the URL"
peer_saw relay "ws-subscribe 0 AAPL" || fail "no subscribe text"
peer_saw relay "ws-subscribe_luld 0 AAPL" || fail "no LULD subscribe text"
wait_for "the pong" peer_saw relay "ws-pong 0"

# 2. The screen.
wait_for "the contract line" on_screen " AAPL E2E Holdings | Technology / Semiconductors"
wait_for "the volume line" on_screen " Vol: 1.2M  VWAP: 10.02"
wait_for "the LULD band" on_screen " LULD: ▲11.00 / ▼9.00"
on_screen " ⚠ Depth: Partial book: NYSE feed delayed" || fail "no depth status line"
expect_top_levels \
    "      250      █████     9.98 │ 10.07    ████       200"
off_screen "9.97" || fail "a fourth level shown at depth 3"
expect_tape_and_updates
wait_for "the sequence gap warning" \
    in_log_re 'WARN +tarnwick::ws_client: L2 seq gap: 2 messages missed \(last=[0-9]+, got=[0-9]+\)'

# 3. 'l' hides the band; 'c' shows the chart beside the tape.
keys l
wait_for "the LULD line to go" off_screen " LULD: "
keys c
wait_for "the chart" on_screen "┌ Price "
braille() { screen | LC_ALL=C grep -q $'\xe2[\xa0-\xa3]'; }
wait_for "the chart's line" braille
on_screen "┌ T&S " || fail "the tape is gone with the chart"

# 4. The relay drops the connection: disconnected, the reconnect line, a new connection
# after 5 s.
kill -USR1 "$(peer_pid relay)"
wait_for "the disconnected header" on_screen "AAPL L2 | DISCONNECTED"
wait_for "the reconnect line" in_log "L2 WS disconnected for AAPL, reconnecting in 5s..."
wait_for "the second connection" peer_saw relay "ws-subscribe 1 AAPL"
wait_for "the header after the reconnect" on_screen "AAPL L2 | Depth: 3 |"

# 5. A symbol switch: a fresh run with a fresh book on a new connection; the toggles
# start again from the options.
keys s i b m
wait_for "the symbol prompt" on_screen " Symbol: IBM_ "
keys Enter
wait_for "the new book" on_screen_re 'IBM L2 \| Depth: 3 \| Spread: \$0\.0500 \| Updates: [0-9]+'
in_log "Switching symbol: AAPL -> IBM" || fail "no switch line"
wait_for "the new company" on_screen " IBM E2E Holdings | Technology / Semiconductors"
wait_for "the new band" on_screen " LULD: ▲33.00 / ▼27.00"
wait_for "the new tape" on_screen " 14:30:03    30.06      75  BATS"
off_screen "┌ Price " || fail "the chart toggle outlived the run"
screen | grep -qE '(^|[^0-9])1[01]\.[0-9]{2}' && fail "a price of the old book is still shown"
wait_for "the old connection to end" peer_saw relay "ws-gone 1"

quit
key_not_logged "$KEY"
echo "ws end-to-end: all passed"
