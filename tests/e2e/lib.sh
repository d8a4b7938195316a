# Harness of the end-to-end scripts, sourced by each of them: a private tmux server whose
# one 100x30 pane runs the viewer, polling waits, fake peers and the checks after exit.
#
#   source lib.sh; e2e_init <tarnwick-tui binary>
#
# Nothing here sleeps as a check: every wait polls for what it waits for, with a limit
# generous enough for a sanitizer build on a busy two-core machine.

# e2e_private_namespace <script> <args...>: runs the script again in a private mount and
# network namespace, where the name server and the hosts file are the script's own (see
# private_resolver); returns at once inside it. That takes root: without it the script
# says why and exits with E2E_SKIPPED, which ctest reports as a skip.
E2E_SKIPPED=77
e2e_private_namespace() {
    [ -n "${TW_LOOKUP_NS:-}" ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: a private resolver needs root (unshare -m -n), and this is uid $(id -u)"
        exit "$E2E_SKIPPED"
    fi
    if ! unshare -m -n -- true 2>/dev/null; then
        echo "SKIP: unshare -m -n is not permitted here"
        exit "$E2E_SKIPPED"
    fi
    TW_LOOKUP_NS=1 exec unshare -m -n -- bash "$@"
}

# e2e_init <binary>: a fresh work folder and HOME, cleaned up on exit.
e2e_init() {
    BIN=${1:?usage: $0 <tarnwick-tui binary>}
    WORK=$(mktemp -d)
    SOCK="tw-e2e-$$"
    LOG="$WORK/viewer.log"
    export HOME="$WORK/home"
    mkdir -p "$HOME"
    SETTINGS="$HOME/.config/pelorin/tarnwick-tui.json"
    trap e2e_cleanup EXIT
}

e2e_cleanup() {
    tmux -L "$SOCK" kill-server 2>/dev/null
    local pidfile pid
    for pidfile in "$WORK"/peer-*.pid; do
        [ -e "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        kill -TERM "$pid" 2>/dev/null
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -KILL "$pid" 2>/dev/null
    done
    rm -rf "$WORK"
}

# private_resolver <resolv.conf options> [<address>...]: inside e2e_private_namespace,
# names come from a hosts file that names only localhost (127.0.0.1 and ::1, or the
# addresses given), then from a name server on 127.0.0.1 that the script starts itself;
# only this namespace sees either.
private_resolver() {
    ip link set lo up || fail "no loopback in the namespace"
    printf 'nameserver 127.0.0.1\noptions %s\n' "$1" >"$WORK/resolv.conf"
    printf 'hosts: files dns\n' >"$WORK/nsswitch.conf"
    shift
    [ $# -gt 0 ] || set -- 127.0.0.1 ::1
    printf '%s localhost\n' "$@" >"$WORK/hosts"
    mount --bind "$WORK/resolv.conf" /etc/resolv.conf || fail "cannot replace resolv.conf"
    mount --bind "$WORK/nsswitch.conf" /etc/nsswitch.conf || fail "cannot replace nsswitch.conf"
    mount --bind "$WORK/hosts" /etc/hosts || fail "cannot replace the hosts file"
}

# viewer_with <workers>: BIN becomes the viewer REAL_BIN run with that many worker threads
# ("default": the variable unset).
viewer_with() {
    BIN="$WORK/viewer-$1"
    if [ "$1" = default ]; then
        printf '#!/bin/sh\nunset TARNWICK_WORKER_THREADS\nexec %q "$@"\n' "$REAL_BIN" >"$BIN"
    else
        printf '#!/bin/sh\nTARNWICK_WORKER_THREADS=%s exec %q "$@"\n' "$1" "$REAL_BIN" >"$BIN"
    fi
    chmod +x "$BIN"
}

fail() {
    echo "FAIL: $*"
    echo "--- screen:"
    screen
    echo "--- log:"
    cat "$LOG" 2>/dev/null
    echo "--- stderr:"
    cat "$WORK/stderr" 2>/dev/null
    local out
    for out in "$WORK"/peer-*.out; do
        [ -e "$out" ] || continue
        echo "--- $(basename "$out"):"
        cat "$out"
    done
    exit 1
}

screen() { tmux -L "$SOCK" capture-pane -p -t viewer 2>/dev/null; }
keys() { tmux -L "$SOCK" send-keys -t viewer "$@"; }

# wait_for <what> <command...>: retries the command every 50 ms for up to WAIT_LIMIT
# seconds (default 20).
wait_for() {
    local what=$1
    shift
    local tries=$((${WAIT_LIMIT:-20} * 20))
    for _ in $(seq "$tries"); do
        if "$@"; then return 0; fi
        sleep 0.05
    done
    fail "timed out waiting for $what"
}
on_screen() { screen | grep -qF -- "$1"; }
off_screen() { ! screen | grep -qF -- "$1"; }
on_screen_re() { screen | grep -qE -- "$1"; }
in_log() { grep -qF -- "$1" "$LOG" 2>/dev/null; }
in_log_re() { grep -qE -- "$1" "$LOG" 2>/dev/null; }
log_count() { grep -cF -- "$1" "$LOG" 2>/dev/null; }
log_count_at_least() { [ "$(log_count "$1")" -ge "$2" ]; }
exited() { [ -s "$WORK/status" ]; }

# screen_line_no <text>: the number of the first screen line holding the text.
screen_line_no() { screen | grep -nF -- "$1" | head -1 | cut -d: -f1; }

# expect_order <text>...: each text is on the screen, every one on a line below the one
# before it.
expect_order() {
    local previous=0 n text
    for text in "$@"; do
        n=$(screen_line_no "$text")
        [ -n "$n" ] || fail "not on the screen: $text"
        [ "$n" -gt "$previous" ] || fail "out of order on the screen: $text"
        previous=$n
    done
}

# viewer_script <args...>: writes $WORK/viewer.sh, which runs the viewer with the
# arguments and --log-file, standard error to a file (left on the terminal when
# STDERR_ON_TERMINAL is 1); the viewer's pid goes to $WORK/pid.
viewer_script() {
    {
        printf 'export HOME=%q\n' "$HOME"
        [ -n "${SSL_CERT_FILE:-}" ] && printf 'export SSL_CERT_FILE=%q\n' "$SSL_CERT_FILE"
        printf 'echo $$ > %q\n' "$WORK/pid"
        printf 'exec %q' "$BIN"
        printf ' %q' "$@"
        printf ' --log-file %q' "$LOG"
        [ "${STDERR_ON_TERMINAL:-0}" = 1 ] || printf ' 2>%q' "$WORK/stderr"
        printf '\n'
    } >"$WORK/viewer.sh"
}

# start <args...>: runs the viewer with the arguments and --log-file in a fresh 100x30
# pane. When it ends, the pane writes its exit status and the terminal modes to files.
start() {
    rm -f "$WORK/status" "$WORK/stty" "$LOG" "$WORK/stderr"
    viewer_script "$@"
    open_pane "bash '$WORK/viewer.sh'; echo \$? > '$WORK/status.tmp'; stty -a > '$WORK/stty'; mv '$WORK/status.tmp' '$WORK/status'; sleep 60"
}

# open_pane <command>: a fresh tmux server whose one 100x30 pane runs the command.
open_pane() {
    tmux -L "$SOCK" kill-server 2>/dev/null
    # One retry: a tmux server that is still shutting down refuses the first attempt.
    tmux -L "$SOCK" new-session -d -s viewer -x 100 -y 30 "$1" 2>/dev/null ||
        { sleep 0.5; tmux -L "$SOCK" new-session -d -s viewer -x 100 -y 30 "$1"; }
}

# expect_exit <status>: the viewer ended with the status and gave the terminal back.
expect_exit() {
    local want=$1
    wait_for "exit" exited
    local got
    got=$(cat "$WORK/status")
    [ "$got" = "$want" ] || fail "exit status $got, expected $want"
    grep -qE '(^| )icanon( |$)' "$WORK/stty" || fail "terminal left without canonical mode"
    grep -qE '(^| )echo( |$)' "$WORK/stty" || fail "terminal left without echo"
    # The alternate screen is gone: the pane shows the shell's screen again.
    off_screen "L2 Book" || fail "alternate screen not left"
}

# quit: 'q' ends the viewer with status 0 and a restored terminal.
quit() {
    keys q
    expect_exit 0
}

# key_not_logged <key>: the API key appears in no log line.
key_not_logged() {
    [ -s "$LOG" ] || fail "no log written"
    if grep -qF -- "$1" "$LOG"; then fail "the API key reached the log"; fi
}

# start_peer <name> <mode>: starts "$E2E_PEER <mode>" and waits until it is ready.
start_peer() {
    local name=$1 mode=$2
    [ -x "${E2E_PEER:-}" ] || fail "E2E_PEER is not set to the peer program"
    "$E2E_PEER" "$mode" >"$WORK/peer-$name.out" 2>&1 &
    echo $! >"$WORK/peer-$name.pid"
    wait_for "the $name peer" grep -qx ready "$WORK/peer-$name.out"
}
peer_pid() { cat "$WORK/peer-$1.pid"; }
# peer_value <name> <key>: the value the peer printed for the key ("key value").
peer_value() { awk -v k="$2" '$1 == k { print $2; exit }' "$WORK/peer-$1.out"; }
peer_saw() { grep -qF -- "$2" "$WORK/peer-$1.out"; }
peer_count() { grep -cF -- "$2" "$WORK/peer-$1.out"; }
peer_count_at_least() { [ "$(peer_count "$1" "$2")" -ge "$3" ]; }

# updates_now: the update count that the header shows now (empty when none).
updates_now() { screen | sed -n 's/.*| Updates: \([0-9][0-9]*\).*/\1/p' | head -1; }
# updates_beyond <n>: the header shows a count above n.
updates_beyond() {
    local now
    now=$(updates_now)
    [ -n "$now" ] && [ "$now" -gt "$1" ]
}

# The market every peer serves (peers/market_script.hpp). expect_top_levels <line...>:
# its first two levels a side with their contributors, in order, then the given lines.
expect_top_levels() {
    expect_order \
    "      500 ██████████    10.00 │ 10.05    ████████   400" \
    "      300 [NSDQ]              │" \
    "      200 [ARCA]              │" \
    "      100         ██     9.99 │ 10.06    ██████     300" \
    "│               [ARCA] 150" \
    "│               [NSDQ] 100" \
    "│               [MEMX] 50" \
        "$@"
}
# expect_tape_and_updates: the tape newest first, and the header's update count growing.
expect_tape_and_updates() {
    expect_order " Time     Price     Size    Exch" \
        " 14:30:03    10.06      75  BATS" \
        " 14:30:02    10.00     250  ARCA" \
        " 14:30:01    10.05     100  NSDQ"
    local before
    before=$(updates_now)
    wait_for "the update count to grow past $before" updates_beyond "$before"
}
