#!/usr/bin/env bash
# The QUIC relay's name server truncates every UDP answer and never answers the TCP retry,
# so the system resolver waits on that read for good. With one and the default number of
# workers: 100 symbol switches while it hangs cost a bounded number of lookups; a settings
# change to the relay by a name from the hosts file (localhost) then shows its book; the
# relay's own name, set again while it still hangs, connects once the name server answers
# again; and q ends the viewer at once.
#
# The name server is replaced in a private mount and network namespace, which takes root;
# without it the script says why and ctest reports it as skipped.
set -u

source "$(dirname "$0")/lib.sh"
e2e_private_namespace "$0" "$@"
e2e_init "$@"
REAL_BIN=$BIN

# One attempt, so that nothing but the hung TCP read keeps a lookup waiting. localhost is
# 127.0.0.1 only: the QUIC relay client takes the first address, and refuses ::1.
private_resolver "timeout:5 attempts:1" 127.0.0.1

PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
DNS_ANSWERS="$WORK/dns-answers"
"$PY" "$(dirname "$0")/peers/truncating_name_server.py" "$DNS_ANSWERS" relay.slow.test 127.0.0.1 \
    >"$WORK/peer-dns.out" 2>&1 &
echo $! >"$WORK/peer-dns.pid"
wait_for "the truncating name server" grep -qx ready "$WORK/peer-dns.out"

start_peer relay quic
PORT=$(peer_value relay port)
export SSL_CERT_FILE=$(peer_value relay ca)
HUNG="quic://relay.slow.test:$PORT"
LOCAL="quic://localhost:$PORT"

# The most lookup threads that one name may cost, however many runs ask for it.
THREADS_PER_NAME=4
SWITCHES=100
FAST=10

dns_count() { grep -cx "$1" "$WORK/peer-dns.out"; }
dns_count_at_least() { [ "$(dns_count "$1")" -ge "$2" ]; }
viewer_threads() { awk '/^Threads:/ { print $2 }' "/proc/$(cat "$WORK/pid")/status"; }


# set_quic_url <url>: the settings dialog, the QUIC URL field replaced, saved.
set_quic_url() {
    keys o
    WAIT_LIMIT=$FAST wait_for "the settings dialog" on_screen " Settings "
    keys Tab Tab
    for _ in $(seq 60); do keys BSpace; done
    keys -l "$1"
    keys Enter
    WAIT_LIMIT=$FAST wait_for "the reload to $1" in_log "quic=$1,"
}

# symbol <n>: a ticker of three letters for switch n.
symbol() { printf 'Q%s%s' "$(printf "\\$(printf %o $((65 + $1 / 26 % 26)))")" \
    "$(printf "\\$(printf %o $((65 + $1 % 26)))")"; }

for workers in 1 default; do
    echo "--- workers: $workers"
    viewer_with "$workers"
    rm -f "$SETTINGS" "$DNS_ANSWERS"
    tcp_before=$(dns_count tcp)

    # 1. The relay's name is asked for; its TCP retry is held.
    start aapl --protocol quic --quic-url "$HUNG"
    wait_for "the disconnected header" on_screen " AAPL L2 | DISCONNECTED"
    wait_for "the TCP retry" dns_count_at_least tcp $((tcp_before + 1))
    threads_hung=$(viewer_threads)

    # 2. Symbol switches while it hangs: each run asks for the name and is stopped.
    for i in $(seq 0 $((SWITCHES - 1))); do
        sym=$(symbol "$i")
        keys / "${sym,,}" Enter
        WAIT_LIMIT=$FAST wait_for "the switch to $sym" on_screen " $sym L2 | DISCONNECTED"
    done
    in_log "DNS resolution failed" && fail "a lookup failed while the name server hung"
    echo "abandoned lookups: $(log_count "L2 QUIC: clean disconnect for Q"), before connect: $(log_count "shutdown before connect for Q")"
    tcp_asked=$(($(dns_count tcp) - tcp_before))
    [ "$tcp_asked" -le "$THREADS_PER_NAME" ] ||
        fail "$SWITCHES switches asked the name server $tcp_asked times over TCP"
    threads_now=$(viewer_threads)
    [ "$threads_now" -le $((threads_hung + THREADS_PER_NAME)) ] ||
        fail "the viewer went from $threads_hung to $threads_now threads"
    echo "after $SWITCHES switches: $tcp_asked TCP questions held, threads $threads_hung -> $threads_now"

    # 3. The relay by a name from the hosts file: its book at once.
    set_quic_url "$LOCAL"
    WAIT_LIMIT=$FAST wait_for "the book of the relay named localhost" \
        on_screen_re "$sym L2 \\| Depth: [0-9]+ \\| Spread: \\\$0\\.0500 \\| Updates: [0-9]+"

    # 4. The relay's own name again, still hung; then the name server answers again.
    set_quic_url "$HUNG"
    WAIT_LIMIT=$FAST wait_for "the disconnected header" on_screen " $sym L2 | DISCONNECTED"
    touch "$DNS_ANSWERS"
    WAIT_LIMIT=$FAST wait_for "the book of the relay by its name" \
        on_screen_re "$sym L2 \\| Depth: [0-9]+ \\| Spread: \\\$0\\.0500 \\| Updates: [0-9]+"
    in_log "DNS resolution failed" && fail "a lookup of the relay's name failed"

    # 5. q ends the viewer at once.
    started=$(date +%s%N)
    keys q
    WAIT_LIMIT=$FAST expect_exit 0
    echo "q ended the viewer in $((($(date +%s%N) - started) / 1000000)) ms"
done

echo "truncating name server end-to-end: all passed"
