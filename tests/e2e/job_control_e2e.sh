#!/usr/bin/env bash
# The viewer as a job of an interactive shell in tmux: a SIGTSTP from outside gives the
# shell its screen back, fg brings the whole frame back with the keys raw again, and a
# job continued with bg stays off the screen until it is in the foreground; Control+z is a
# key, and even after an uncatchable SIGSTOP fg brings the frame back.
set -u
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

RELAY="ws://127.0.0.1:1/api/ws/l2"
PROMPT='e2e-shell$'
# As much of the key reminder as the 100-column pane shows.
FOOTER=" +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help"

open_pane "env PS1='$PROMPT ' bash --norc --noprofile -i"
wait_for "the shell's prompt" on_screen "$PROMPT"
viewer_script abc --protocol ws --remote "$RELAY"
keys "bash '$WORK/viewer.sh'" Enter

pane_tty() { tmux -L "$SOCK" display -p -t viewer '#{pane_tty}'; }
# The viewer's raw mode: unlike the shell's line editor it takes signal keys and output
# processing away too.
raw_mode() {
    local modes
    modes=$(stty -a -F "$(pane_tty)") || return 1
    grep -qE '(^| )-isig( |$)' <<<"$modes" && grep -qE '(^| )-icanon( |$)' <<<"$modes"
}
viewer_state() { awk '{ print $3 }' "/proc/$(cat "$WORK/pid")/stat" 2>/dev/null; }
stopped() { [ "$(viewer_state)" = T ]; }
running() { local s; s=$(viewer_state); [ -n "$s" ] && [ "$s" != T ]; }
frame_shown() { on_screen "ABC L2 | DISCONNECTED" && on_screen "$FOOTER"; }

wait_for "the first frame" frame_shown
wait_for "raw mode" raw_mode

# 1. Stopped from outside: the shell's screen, not the frozen frame, holds the report.
kill -TSTP "$(cat "$WORK/pid")"
wait_for "the viewer to stop" stopped
wait_for "the shell's report" on_screen "Stopped"
# The line that started the viewer is on the shell's own screen, not on the alternate one.
wait_for "the shell's screen" on_screen "$PROMPT bash '$WORK/viewer.sh'"
off_screen "DISCONNECTED" || fail "the frozen frame is still shown"

# 2. fg: every cell of the frame again, and keys act without Enter.
keys fg Enter
wait_for "the viewer to run" running
wait_for "the whole frame" frame_shown
off_screen "Stopped" || fail "the shell's screen shows through the frame"
wait_for "raw mode again" raw_mode
keys '?'
wait_for "the help box" on_screen " Keybindings "
keys x
wait_for "the help box to close" off_screen " Keybindings "

# 3. bg: the job does not draw over the shell; the terminal stops it again.
kill -TSTP "$(cat "$WORK/pid")"
wait_for "the viewer to stop" stopped
keys bg Enter
wait_for "the shell's bg line" on_screen_re "viewer\.sh'? &$"
sleep 0.3
stopped || fail "the viewer runs in the background"
off_screen "L2 Book" || fail "the viewer drew in the background"
keys fg Enter
wait_for "the whole frame" frame_shown
wait_for "raw mode again" raw_mode

# 4. Control+z typed in the viewer is a key like any other: the viewer goes on.
keys C-z
sleep 0.3
running || fail "Control+z stopped the viewer"
frame_shown || fail "Control+z changed the screen"

# 5. SIGSTOP cannot be caught: the shell takes the terminal over the frame; fg then brings
# the viewer's raw mode and whole frame back all the same.
kill -STOP "$(cat "$WORK/pid")"
wait_for "the viewer to stop" stopped
wait_for "the shell's report" on_screen "Stopped"
keys fg Enter
wait_for "the viewer to run" running
wait_for "raw mode again" raw_mode
wait_for "the whole frame" frame_shown
wait_for "the shell's lines to go" off_screen "Stopped"

# 6. q still quits, with status 0.
keys q
wait_for "the shell after the viewer" off_screen "L2 Book"
keys 'echo "viewer status $?"' Enter
wait_for "the status line" on_screen "viewer status 0"

echo "job control end-to-end: all passed"
