#!/usr/bin/env bash
# The demo's own wiring (scripts/demo-run, which scripts/demo runs after its build) in each
# of its modes, against the peers of this build on ports the system chooses: the book, the
# update count growing and the LULD band on the screen, the transport's lines in the log,
# and after 'q' a restored terminal with the peers stopped. Also the demo's usage errors.
set -u
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "$(dirname "$BIN")/.." && pwd)
for peer in tools/sim-relay/sim-relay tools/sim-gateway/sim-gateway; do
    [ -x "$BUILD/$peer" ] || fail "$BUILD/$peer is not built"
done
DEMO="$WORK/demo"
LOG="$DEMO/tarnwick-tui.log"

# 1. A lower-case word that is no mode is refused before anything is built or started.
"$ROOT/scripts/demo" wss >"$WORK/stdout" 2>"$WORK/stderr"
[ $? = 2 ] || fail "scripts/demo wss did not end with status 2"
grep -qF "'wss' is not a mode (quic, ws, direct or tunnel)" "$WORK/stderr" ||
    fail "no usage error: $(cat "$WORK/stderr")"
grep -qF "Usage: scripts/demo [quic|ws|direct|tunnel] [SYMBOL]" "$WORK/stderr" ||
    fail "the usage is not shown"
"$ROOT/scripts/demo-run" "$BUILD" wss ABAT 2>"$WORK/stderr"
[ $? = 2 ] || fail "scripts/demo-run took an unknown mode"

# 2. A port that something else holds is named, with the variable that chooses another:
# here a relay of this build holds a UDP and a TCP port.
"$BUILD/tools/sim-relay/sim-relay" --port 0 --ws-port 0 \
    >"$WORK/peer-holder.out" 2>&1 &
echo $! >"$WORK/peer-holder.pid"
wait_for "the port holder" grep -q "^sim-relay: CA " "$WORK/peer-holder.out"
HELD_UDP=$(sed -n 's|^sim-relay: listening on quic://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$WORK/peer-holder.out")
HELD_TCP=$(sed -n 's|^sim-relay: listening on ws://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$WORK/peer-holder.out")
# expect_port_named <mode> <message> <variable=value>...: demo-run fails with the message.
expect_port_named() {
    local mode=$1 message=$2
    shift 2
    env DEMO_DIR="$DEMO" SIM_RELAY_PORT=0 SIM_RELAY_WS_PORT=0 SIM_GATEWAY_PORT=0 "$@" \
        bash "$ROOT/scripts/demo-run" "$BUILD" "$mode" ABAT </dev/null >/dev/null 2>"$WORK/stderr"
    [ $? != 0 ] || fail "demo-run $mode $* started"
    grep -qF "$message" "$WORK/stderr" || fail "the port is not named: $(cat "$WORK/stderr")"
}
expect_port_named quic \
    "demo: port $HELD_UDP (UDP, QUIC) is in use; choose another with SIM_RELAY_PORT=PORT" \
    SIM_RELAY_PORT="$HELD_UDP"
expect_port_named ws \
    "demo: port $HELD_TCP (TCP, WebSocket) is in use; choose another with SIM_RELAY_WS_PORT=PORT" \
    SIM_RELAY_WS_PORT="$HELD_TCP"
expect_port_named direct \
    "demo: port $HELD_TCP (TCP, sim-gateway) is in use; choose another with SIM_GATEWAY_PORT=PORT" \
    SIM_GATEWAY_PORT="$HELD_TCP"
kill "$(cat "$WORK/peer-holder.pid")"
wait "$(cat "$WORK/peer-holder.pid")" 2>/dev/null
rm -f "$WORK/peer-holder.pid" "$WORK/peer-holder.out"

# run_demo <mode>: scripts/demo-run in a fresh pane; its exit status and terminal modes go
# to files when it ends.
run_demo() {
    rm -f "$WORK/status" "$WORK/stty" "$LOG"
    open_pane "DEMO_DIR='$DEMO' SIM_RELAY_PORT=0 SIM_RELAY_WS_PORT=0 SIM_GATEWAY_PORT=0 \
bash '$ROOT/scripts/demo-run' '$BUILD' $1 ABAT 2>'$WORK/stderr'; echo \$? > '$WORK/status.tmp'; \
stty -a > '$WORK/stty'; mv '$WORK/status.tmp' '$WORK/status'; sleep 60"
}

# expect_live_screen: the book with a growing update count, and the band.
expect_live_screen() {
    wait_for "the book header" \
        on_screen_re 'ABAT L2 \| Depth: 10 \| Spread: \$[0-9]+\.[0-9]{4} \| Updates: [0-9]+'
    on_screen "     Size  Bar          Price │ Price          Bar  Size" || fail "no ladder header"
    wait_for "the LULD band" on_screen_re ' LULD: ▲[0-9]+\.[0-9]{2} / ▼[0-9]+\.[0-9]{2}'
    local before
    before=$(updates_now)
    wait_for "the update count to grow past $before" updates_beyond "$before"
}

# A level that two or more exchanges or market makers quote shows a line per source: the
# bid side's "SIZE [NAME]" or the ask side's "[NAME] SIZE".
sources_shown() { on_screen_re '[0-9]+ \[[A-Z]{2,4} *\]   |│ +\[[A-Z]{2,4} *\] [0-9]+'; }

port_closed() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
relay_gone() { ! pgrep -f -- "--ca-dir $DEMO/ca" >/dev/null; }

# quit_demo: 'q' ends the viewer and the demo with status 0; the relay stops with it.
quit_demo() {
    quit
    wait_for "the relay to stop" relay_gone
}

# 3. quic: the relay over QUIC, subscribed with LULD bands.
run_demo quic
expect_live_screen
head -1 "$LOG" | grep -qF "QUIC relay mode: quic://127.0.0.1:" || fail "not the QUIC relay mode"
in_log "L2 QUIC: authenticated and subscribed to ABAT (with LULD)" || fail "no QUIC subscription"
quit_demo

# 4. ws: the relay's WebSocket endpoint.
run_demo ws
expect_live_screen
head -1 "$LOG" | grep -qF "WebSocket relay mode: ws://127.0.0.1:" || fail "not the WebSocket mode"
in_log "L2 WS connected, subscribed to ABAT (with LULD)" || fail "no WebSocket subscription"
quit_demo

# 5. direct: the API client against sim-gateway, the band from the relay's LULD feed.
run_demo direct
expect_live_screen
GW=$(sed -n 's/.*Direct IBKR mode: 127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$LOG" | head -1)
[ -n "$GW" ] || fail "not the direct mode"
in_log "Connected to IBKR at 127.0.0.1:$GW" || fail "no API connection"
in_log "LULD WS connected, subscribed to ABAT" || fail "no LULD feed"
on_screen " ABAT SIMULATED CORP | Technology / Simulated Equipment" || fail "no contract line"
wait_for "the sources of a level" sources_shown
quit_demo
wait_for "the gateway to stop" port_closed "$GW"

# 6. tunnel: the same API client through the relay's tunnel service to sim-gateway.
run_demo tunnel
expect_live_screen
head -1 "$LOG" | grep -qE "QUIC tunnel mode: quic://127\.0\.0\.1:[0-9]+ -> 127\.0\.0\.1:[0-9]+$" ||
    fail "not the tunnel mode"
listener=$(sed -n 's/.*Tunnel listener bound on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$LOG" | head -1)
[ -n "$listener" ] || fail "no tunnel listener"
in_log "Tunnel authenticated with quic://127.0.0.1:" || fail "the tunnel did not authenticate"
in_log "Connected to IBKR at 127.0.0.1:$listener" || fail "the API client did not use the tunnel"
in_log "LULD WS connected, subscribed to ABAT" || fail "no LULD feed"
on_screen " ABAT SIMULATED CORP | Technology / Simulated Equipment" || fail "no contract line"
wait_for "the sources of a level" sources_shown
GW=$(sed -n 's/.*QUIC tunnel mode: .* -> 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$LOG" | head -1)
quit_demo
wait_for "the gateway to stop" port_closed "$GW"

echo "demo end-to-end: all passed"
