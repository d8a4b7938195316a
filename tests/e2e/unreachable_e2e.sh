#!/usr/bin/env bash
# Peers that are not there or say no: a WebSocket relay that cannot be reached and a QUIC
# relay with an untrusted certificate (the display up and DISCONNECTED, the reconnect
# lines, attempts repeated), and a gateway that refuses every client id or the TCP
# connection itself (the error report on stderr, exit status 1, the console never taken
# over).
set -u
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

KEY="e2e-unreachable-key-2Wc7Rf"

# 1. WebSocket relay: port 1 on the loopback refuses at once.
start aapl --protocol ws --remote "wss://127.0.0.1:1/api/ws/l2" --api-key "$KEY"
wait_for "the disconnected header" on_screen " AAPL L2 | DISCONNECTED"
off_screen "Pressure:" || fail "a metrics line without a book"
wait_for "the connect failure" in_log_re 'WARN +tarnwick::ws_client: L2 WS connect failed \(wss://127\.0\.0\.1:1/api/ws/l2\): .+'
wait_for "the reconnect line" in_log "L2 WS disconnected for AAPL, reconnecting in 5s..."
# The next attempt comes after the 5 s wait.
wait_for "a second attempt" log_count_at_least "L2 WS connect failed (" 2
on_screen " AAPL L2 | DISCONNECTED" || fail "the header changed while disconnected"
quit
key_not_logged "$KEY"

# 2. QUIC relay whose certificate the viewer does not trust: every handshake fails at
# once (a port where nothing listens would only time out after the 30 s idle timeout).
unset SSL_CERT_FILE
start_peer relay quic
start aapl --protocol quic --quic-url "quic://127.0.0.1:$(peer_value relay port)" --api-key "$KEY"
wait_for "the disconnected header" on_screen " AAPL L2 | DISCONNECTED"
wait_for "the connection error" in_log_re 'WARN +tarnwick::quic_client: L2 QUIC connection error for AAPL: .+'
wait_for "the reconnect line" in_log "L2 QUIC disconnected for AAPL, reconnecting in 3s..."
# The next attempt comes after the 3 s wait.
wait_for "a second attempt" log_count_at_least "L2 QUIC connection error for AAPL: " 2
in_log "authenticated and subscribed" && fail "subscribed over an untrusted connection"
peer_saw relay "auth " && fail "the relay got an auth line over an untrusted connection"
quit
key_not_logged "$KEY"

# run_refused <args...>: runs the viewer outside the pane, where the display would have
# to show on stdout; it must fail before it.
run_refused() {
    rm -f "$LOG"
    timeout 60 "$BIN" "$@" --log-file "$LOG" </dev/null >"$WORK/stdout" 2>"$WORK/stderr"
    echo $? >"$WORK/status"
    [ "$(cat "$WORK/status")" = 1 ] || fail "exit status $(cat "$WORK/status"), expected 1"
    head -c 7 "$WORK/stderr" | grep -qx "Error: " || fail "no error report: $(cat "$WORK/stderr")"
    [ -s "$WORK/stdout" ] && fail "the display was started: $(od -c "$WORK/stdout" | head -3)"
    in_log "Direct IBKR mode:" || fail "no mode line"
}

# 3. A gateway with every one of the ten client ids in use.
[ -x "${SIM_GATEWAY:-}" ] || fail "SIM_GATEWAY is not set to the simulated gateway"
"$SIM_GATEWAY" --port 0 $(for id in $(seq 1100 1109); do echo --in-use "$id"; done) \
    >"$WORK/peer-gateway.out" 2>&1 &
echo $! >"$WORK/peer-gateway.pid"
wait_for "the simulated gateway" grep -q "listening on 127.0.0.1:" "$WORK/peer-gateway.out"
GW=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$WORK/peer-gateway.out")
run_refused aapl --direct --port "$GW" --api-key "$KEY"
[ "$(log_count "Connecting to IBKR at 127.0.0.1:$GW")" = 10 ] || fail "not ten attempts"
[ "$(log_count "in use, trying")" = 9 ] || fail "not nine client id warnings"
in_log "Client ID 1100 in use, trying 1101" || fail "no first client id warning"
in_log "Connecting to IBKR at 127.0.0.1:$GW (client_id=1109, retry 10/10)" || fail "no tenth attempt"
grep -q "326\|already in use" "$WORK/stderr" || fail "the report does not say why: $(cat "$WORK/stderr")"
key_not_logged "$KEY"

# 4. No gateway at all: the refused connection ends it after one attempt.
run_refused aapl --direct --port 1
[ "$(log_count "Connecting to IBKR at 127.0.0.1:1 ")" = 1 ] || fail "a refused connection was retried"

echo "unreachable end-to-end: all passed"
