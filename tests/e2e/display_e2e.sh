#!/usr/bin/env bash
# Drives the viewer in tmux with no relay reachable: help, symbol switch, settings
# edit and save, quitting with q and with Control+c, and the terminal restored after
# each way out, a SIGTERM included; and a terminal that hangs up.
set -u
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

# Port 1 on the loopback refuses at once, so the feed stays disconnected.
RELAY="ws://127.0.0.1:1/api/ws/l2"
# viewer <args...>: the viewer on the unreachable relay.
viewer() { start "$@" --protocol ws --remote "$RELAY"; }

# 1. Help, symbol switch, quit with q.
viewer aapl --api-key hidden-api-key-123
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
wait_for "the settings file" test -s "$SETTINGS"
grep -q '"port": *5001' "$SETTINGS" || fail "port not saved: $(cat "$SETTINGS")"
key_not_logged "hidden-api-key"
wait_for "the display after the reload" on_screen "MSFT L2 | DISCONNECTED"
keys q
expect_exit 0

# 3. Control+c quits; an uppercase Q does not.
viewer ibm
wait_for "the disconnected header" on_screen "IBM L2 | DISCONNECTED"
keys Q
sleep 0.3
exited && fail "Q ended the viewer"
keys C-c
expect_exit 0

# 4. A SIGTERM restores the terminal before the process ends.
viewer ibm
wait_for "the disconnected header" on_screen "IBM L2 | DISCONNECTED"
kill -TERM "$(cat "$WORK/pid")"
expect_exit 143

# 5. The terminal hangs up (its pane is killed) while SIGHUP is ignored: the viewer ends by
# itself with its error, and its teardown, writing into the dead terminal along with
# standard error, does not abort. The status comes from a shell that outlives the pane.
rm -f "$WORK/status"
STDERR_ON_TERMINAL=1 viewer_script ibm --protocol ws --remote "$RELAY"
open_pane "trap '' HUP; bash '$WORK/viewer.sh'; echo \$? > '$WORK/status.tmp'; mv '$WORK/status.tmp' '$WORK/status'"
wait_for "the disconnected header" on_screen "IBM L2 | DISCONNECTED"
tmux -L "$SOCK" kill-server 2>/dev/null
wait_for "exit" exited
[ "$(cat "$WORK/status")" = 1 ] || fail "hung up: exit status $(cat "$WORK/status"), expected 1"

echo "display end-to-end: all passed"
