#!/usr/bin/env bash
# Drives the viewer in tmux with no relay reachable: help, symbol switch, settings
# edit and save, quitting with q and with Control+c, and the terminal restored after
# each way out, a SIGTERM included.
set -u
BIN=${1:?usage: display_e2e.sh <tarnwick-tui binary>}
WORK=$(mktemp -d)
SOCK="tw-display-$$"
export HOME="$WORK/home"
mkdir -p "$HOME"
cleanup() {
    tmux -L "$SOCK" kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# Port 1 on the loopback refuses at once, so the feed stays disconnected.
RELAY="ws://127.0.0.1:1/api/ws/l2"
fail() {
    echo "FAIL: $*"
    echo "--- screen:"
    screen
    echo "--- log:"
    cat "$WORK/viewer.log" 2>/dev/null
    echo "--- stderr:"
    cat "$WORK/stderr" 2>/dev/null
    exit 1
}

screen() { tmux -L "$SOCK" capture-pane -p -t viewer 2>/dev/null; }
keys() { tmux -L "$SOCK" send-keys -t viewer "$@"; }

# wait_for <what> <command...>: retries the command every 50 ms for up to 10 s (a cold
# start of a sanitizer build can take seconds).
wait_for() {
    local what=$1
    shift
    for _ in $(seq 200); do
        if "$@"; then return 0; fi
        sleep 0.05
    done
    fail "timed out waiting for $what"
    return 1
}
on_screen() { screen | grep -qF -- "$1"; }
off_screen() { ! screen | grep -qF -- "$1"; }
in_log() { grep -qF -- "$1" "$WORK/viewer.log" 2>/dev/null; }
exited() { [ -s "$WORK/status" ]; }

# start <args...>: runs the viewer in a fresh 100x30 pane; after it ends the pane shell
# writes its exit status and whether the terminal is back in canonical mode with echo.
start() {
    rm -f "$WORK/status" "$WORK/stty" "$WORK/viewer.log"
    tmux -L "$SOCK" kill-server 2>/dev/null
    local command="sh -c 'echo \$\$ > \"$WORK/pid\"; exec \"$BIN\" $* --protocol ws --remote $RELAY --log-file \"$WORK/viewer.log\" 2>\"$WORK/stderr\"'; echo \$? > '$WORK/status.tmp'; stty -a > '$WORK/stty'; mv '$WORK/status.tmp' '$WORK/status'; sleep 60"
    # One retry: a tmux server that is still shutting down refuses the first attempt.
    tmux -L "$SOCK" new-session -d -s viewer -x 100 -y 30 "$command" ||
        { sleep 0.5; tmux -L "$SOCK" new-session -d -s viewer -x 100 -y 30 "$command"; }
}

expect_exit() {
    local want=$1
    wait_for "exit" exited || return
    local got
    got=$(cat "$WORK/status")
    [ "$got" = "$want" ] || fail "exit status $got, expected $want"
    grep -qE '(^| )icanon( |$)' "$WORK/stty" || fail "terminal left without canonical mode"
    grep -qE '(^| )echo( |$)' "$WORK/stty" || fail "terminal left without echo"
    # The alternate screen is gone: the pane shows the shell's screen again.
    off_screen "L2 Book" || fail "alternate screen not left"
}

# 1. Help, symbol switch, quit with q.
start aapl --api-key hidden-api-key-123
wait_for "the disconnected header" on_screen "AAPL L2 | DISCONNECTED"
keys '?'
wait_for "the help box" on_screen " Keybindings "
keys x
wait_for "the help box to close" off_screen " Keybindings "
keys / m s f t
wait_for "the symbol prompt" on_screen " Symbol: MSFT_ "
keys Enter
wait_for "the new symbol" on_screen "MSFT L2 | DISCONNECTED"
wait_for "the switch log line" in_log "Switching symbol: AAPL -> MSFT"

# 2. Settings: the key masked, the port edited, saved into HOME and reloaded.
keys o
wait_for "the settings dialog" on_screen " Settings "
on_screen "hidden-api-key" && fail "the API key is shown in the clear"
wait_for "the masked key" on_screen "API Key    ******************"
keys Tab Tab Tab Tab BSpace BSpace BSpace BSpace 5 0 0 1 Enter
wait_for "the reload log line" in_log "Settings reloaded ("
SETTINGS="$HOME/.config/pelorin/tarnwick-tui.json"
wait_for "the settings file" test -s "$SETTINGS"
grep -q '"port": *5001' "$SETTINGS" || fail "port not saved: $(cat "$SETTINGS")"
grep -q "hidden-api-key" "$WORK/viewer.log" && fail "the API key reached the log"
wait_for "the display after the reload" on_screen "MSFT L2 | DISCONNECTED"
keys q
expect_exit 0

# 3. Control+c quits; an uppercase Q does not.
start ibm
wait_for "the disconnected header" on_screen "IBM L2 | DISCONNECTED"
keys Q
sleep 0.3
exited && fail "Q ended the viewer"
keys C-c
expect_exit 0

# 4. A SIGTERM restores the terminal before the process ends.
start ibm
wait_for "the disconnected header" on_screen "IBM L2 | DISCONNECTED"
kill -TERM "$(cat "$WORK/pid")"
expect_exit 143

echo "display end-to-end: all passed"
