#!/usr/bin/env bash
# The QUIC relay transport against the fake relay: auth and subscribe lines, the screen
# fed over streams and datagrams (header, ladder with bars and contributors, tape, volume
# and VWAP, company, depth status, LULD band, chart), '+'/'-' bounded by --ibkr-rows, a
# sequence gap, the relay dropping the connection and the reconnect, a symbol switch, the
# settings dialog saved and reloaded, and quitting.
set -u
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

KEY="e2e-quic-key-5Jq8Wz"
start_peer relay quic
PORT=$(peer_value relay port)
export SSL_CERT_FILE=$(peer_value relay ca)
URL="quic://127.0.0.1:$PORT"

start aapl --protocol quic --quic-url "$URL" --api-key "$KEY" --depth 2 --ibkr-rows 3 --luld-enabled

# 1. Connected and subscribed: what the relay was sent and what the log says.
wait_for "the book header" on_screen_re 'AAPL L2 \| Depth: 2 \| Spread: \$0\.0500 \| Updates: [0-9]+'
head -1 "$LOG" | grep -qF "QUIC relay mode: $URL" || fail "the mode line is not the first log line"
in_log "L2 QUIC: connected to 127.0.0.1:$PORT" || fail "no connected line"
in_log "L2 QUIC: authenticated and subscribed to AAPL (with LULD)" || fail "no subscribed line"
peer_saw relay "auth 0 api_key=$KEY" || fail "the relay did not get the API key"
peer_saw relay "subscribe 0 AAPL" || fail "no subscribe line"
peer_saw relay "subscribe_luld 0 AAPL" || fail "no LULD subscribe line"

# 2. The screen: every panel line the relay feeds.
wait_for "the contract line" on_screen " AAPL E2E Holdings | Technology / Semiconductors"
wait_for "the volume line" on_screen " Vol: 1.2M  VWAP: 10.02"
wait_for "the LULD band" on_screen " LULD: ▲11.00 / ▼9.00"
on_screen " ⚠ Depth: Partial book: NYSE feed delayed" || fail "no depth status line"
on_screen "     Size  Bar          Price │ Price          Bar  Size" || fail "no ladder header"
expect_top_levels \
    " +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help"
off_screen "9.98" || fail "a third level shown at depth 2"
on_screen "┌ T&S " || fail "no tape box"
expect_tape_and_updates
wait_for "the sequence gap warning" \
    in_log_re 'WARN +tarnwick::quic_client: L2 QUIC seq gap: 2 messages missed \(last=[0-9]+, got=[0-9]+\)'

# 3. 'l' hides and shows the band; 'c' shows and hides the chart.
keys l
wait_for "the LULD line to go" off_screen " LULD: "
keys l
wait_for "the LULD line back" on_screen " LULD: ▲11.00 / ▼9.00"
keys c
wait_for "the chart" on_screen "┌ Price "
braille() { screen | LC_ALL=C grep -q $'\xe2[\xa0-\xa3]'; }
wait_for "the chart's line" braille
on_screen "┌ T&S " || fail "the tape is gone with the chart"
keys c
wait_for "the chart to go" off_screen "┌ Price "

# 4. '+' and '-' stay within 1..--ibkr-rows. A toggle after each run of keys tells when
# they have all been handled.
keys +
wait_for "depth 3" on_screen "AAPL L2 | Depth: 3 |"
on_screen "      250      █████     9.98 │ 10.07    ████       200" || fail "no third level at depth 3"
keys + + l
wait_for "the keys to be handled" off_screen " LULD: "
on_screen "AAPL L2 | Depth: 3 |" || fail "'+' went past --ibkr-rows"
keys - - - - l
wait_for "the keys to be handled" on_screen " LULD: ▲11.00 / ▼9.00"
on_screen "AAPL L2 | Depth: 1 |" || fail "'-' did not stop at 1"
off_screen "9.99" || fail "a second level shown at depth 1"

# 5. The relay drops the connection: disconnected with the book kept, then a reconnect
# after 3 s on a new connection.
kill -USR1 "$(peer_pid relay)"
wait_for "the disconnected header" on_screen "AAPL L2 | DISCONNECTED"
on_screen "      500 ██████████    10.00 │ 10.05    ████████   400" || fail "the book went with the connection"
wait_for "the reconnect line" in_log "L2 QUIC disconnected for AAPL, reconnecting in 3s..."
in_log_re 'ERROR +tarnwick::quic_client: QUIC datagram read error: ' || fail "no datagram read error"
in_log_re 'WARN +tarnwick::quic_client: L2 QUIC connection error for AAPL: QUIC datagram read error: ' ||
    fail "no connection error line"
wait_for "the second connection" peer_saw relay "subscribe 1 AAPL"
wait_for "the header after the reconnect" on_screen "AAPL L2 | Depth: 1 |"
wait_for "the second subscribed line" log_count_at_least "L2 QUIC: authenticated and subscribed to AAPL (with LULD)" 2

# 6. A symbol switch: a fresh run with a fresh book on a new connection.
keys / m s f t
wait_for "the symbol prompt" on_screen " Symbol: MSFT_ "
keys Enter
wait_for "the new book" on_screen_re 'MSFT L2 \| Depth: 2 \| Spread: \$0\.0500 \| Updates: [0-9]+'
in_log "Switching symbol: AAPL -> MSFT" || fail "no switch line"
wait_for "the new company" on_screen " MSFT E2E Holdings | Technology / Semiconductors"
wait_for "the new band" on_screen " LULD: ▲22.00 / ▼18.00"
wait_for "the new tape" on_screen " 14:30:03    20.06      75  BATS"
on_screen "      500 ██████████    20.00 │ 20.05    ████████   400" || fail "no new ladder"
screen | grep -qE '(^|[^0-9])1[01]\.[0-9]{2}' && fail "a price of the old book is still shown"
peer_saw relay "subscribe 2 MSFT" || fail "the relay got no MSFT subscription"
wait_for "the old connection to close" peer_saw relay "closed 1"

# 7. Settings: the key masked, saved unchanged as eleven lines, reloaded into a new run.
keys o
wait_for "the settings dialog" on_screen " Settings "
on_screen "$KEY" && fail "the API key is shown in the clear"
on_screen "  API Key    ${KEY//?/*}" || fail "the API key is not masked"
on_screen "  Protocol   quic_" || fail "the protocol field"
on_screen "  QUIC URL   $URL" || fail "the QUIC URL field"
keys Enter
wait_for "the reload line" in_log "Settings reloaded (protocol=quic, remote=wss://relay.pelorin.example/api/ws/l2, quic=$URL, tunnel_quic=quic://relay.pelorin.example:4433)"
wait_for "the settings file" test -s "$SETTINGS"
expected=$(printf '%s\n' '{' \
    '  "host": "127.0.0.1",' \
    '  "port": 4001,' \
    "  \"api_key\": \"$KEY\"," \
    '  "protocol": "quic",' \
    '  "remote": "wss://relay.pelorin.example/api/ws/l2",' \
    "  \"quic_url\": \"$URL\"," \
    '  "depth": null,' \
    '  "tunnel_quic_url": null,' \
    '  "tunnel_ibkr_host": null')
printf -v expected '%s\n}' "$expected"
[ "$(cat "$SETTINGS")" = "$expected" ] || fail "settings file: $(cat "$SETTINGS")"
[ "$(tail -c 1 "$SETTINGS")" = "}" ] || fail "the settings file ends with a line feed"
[ "$(stat -c %a "$SETTINGS")" = 600 ] || fail "the settings file is readable by others"
wait_for "the subscription after the reload" peer_saw relay "subscribe 3 MSFT"
wait_for "the display after the reload" on_screen "MSFT L2 | Depth: 2 |"

quit
key_not_logged "$KEY"
echo "quic end-to-end: all passed"
