#!/usr/bin/env python3
"""The two halves of `scripts/measure-viewer --switch` that are easier in Python.

  switch_figures.py anchor PORT CA N
      N bare TLS 1.3 handshakes with 127.0.0.1:PORT (TCP connect, handshake, close), the
      trusted roots loaded once; prints the median, the fastest and the slowest in ms.
  switch_figures.py drive SOCKET LOG SUBSCRIBED SWITCHES SCREEN
      switches the viewer in the tmux pane "viewer" of server SOCKET between ABAT and MSFT
      SWITCHES times; after each it waits for the "Switching symbol" line and the
      SUBSCRIBED line in LOG, then sends Up (a no-op that makes the viewer redraw at once)
      and reads the pane until the new symbol's book shows, and appends to SCREEN the
      switch's number, the epoch second that read began and its length.
  switch_figures.py table FOLDER
      reads what the script wrote in FOLDER and prints one row per transport.

FOLDER holds, per viewer run, RUN.log (the viewer's log), RUN.start (the epoch second the
process was started at) and RUN.screen (per switch: its number, the epoch second of the
poll that first saw the new symbol's book, and that poll's length), where RUN is
TRANSPORT-ROUND; and anchor, one line per turn: TRANSPORT ROUND MEDIAN MIN MAX (ms).
"""

import datetime
import os
import re
import socket
import ssl
import statistics
import subprocess
import sys
import time

# The lines each transport's viewer writes once its feed is live.
SUBSCRIBED = {
    "quic": "L2 QUIC: authenticated and subscribed to ",
    "ws": "L2 WS connected, subscribed to ",
    "wss": "L2 WS connected, subscribed to ",
    "direct": "Market depth subscription active for ",
    "quic-tunnel": "Market depth subscription active for ",
}
TRANSPORTS = list(SUBSCRIBED)
SWITCHING = re.compile(r"Switching symbol: (\S+) -> (\S+)$")
STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{6})Z ")


def anchor(port, ca, count):
    context = ssl.create_default_context(cafile=ca)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1"):
                times.append(time.perf_counter() - t0)
    ms = [1000 * t for t in times]
    print(f"{statistics.median(ms):.3f} {min(ms):.3f} {max(ms):.3f}")


class Pane:
    """One tmux control-mode client: a command is a line written, its output the lines
    between %begin and %end, without a process started per command."""

    def __init__(self, socket_name):
        self.client = subprocess.Popen(
            ["tmux", "-L", socket_name, "-C", "attach-session", "-t", "viewer",
             "-f", "ignore-size,no-output"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, errors="replace")

    def run(self, command):
        self.client.stdin.write(command + "\n")
        self.client.stdin.flush()
        out = None
        for line in self.client.stdout:
            line = line.rstrip("\n")
            if out is None:
                # Blocks flagged 0 are not this client's commands (the attach's own).
                fields = line.split()
                if fields[:1] == ["%begin"] and len(fields) == 4 and int(fields[3]) & 1:
                    out = []
                continue
            if line.startswith("%end ") or line.startswith("%error "):
                if line.startswith("%error "):
                    sys.exit(f"switch_figures: tmux refused {command!r}: {out}")
                return out
            out.append(line)
        sys.exit("switch_figures: the tmux control client ended")

    def close(self):
        self.client.stdin.close()
        self.client.wait(timeout=10)


def log_count(path, text):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().count(text)
    except FileNotFoundError:
        return 0


def wait_until(what, done, limit=10.0, pause=0.001):
    deadline = time.monotonic() + limit
    while not done():
        if time.monotonic() > deadline:
            sys.exit(f"switch_figures: timed out after {limit:.0f} s waiting for {what}")
        time.sleep(pause)


def drive(socket_name, log, subscribed, switches, screen):
    pane = Pane(socket_name)

    def book(symbol):
        shown = re.compile(r" " + symbol + r" L2 \| Depth: [0-9]+ \|")
        return lambda: any(shown.search(line) for line in pane.run("capture-pane -p -t viewer"))

    wait_until(f'"{subscribed}ABAT" in the log', lambda: log_count(log, subscribed + "ABAT") >= 1)
    wait_until("the ABAT book on the screen", book("ABAT"), pause=0.02)
    source = "ABAT"
    with open(screen, "a", encoding="ascii") as out:
        for k in range(1, switches + 1):
            target = "MSFT" if source == "ABAT" else "ABAT"
            pane.run(f"send-keys -t viewer / {target} Enter")
            switching = f"Switching symbol: {source} -> {target}"
            wait_until(f'"{switching}" in the log, switch {k}',
                       lambda: log_count(log, switching) >= (k + 1) // 2)
            wait_until(f'"{subscribed}{target}" in the log, switch {k}',
                       lambda: log_count(log, subscribed) >= k + 1)
            shown = book(target)
            deadline = time.monotonic() + 10
            while True:
                began = time.time()
                pane.run("send-keys -t viewer Up")
                if shown():
                    out.write(f"{k} {began:.6f} {time.time() - began:.6f}\n")
                    break
                if time.monotonic() > deadline:
                    sys.exit(f"switch_figures: the {target} book not on the screen 10 s "
                             f"after switch {k}")
            source = target
    pane.close()


def epoch(line):
    m = STAMP.match(line)
    if not m:
        return None
    when = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S")
    return when.replace(tzinfo=datetime.timezone.utc).timestamp() + int(m.group(2)) / 1e6


def run_figures(folder, run, transport):
    """(start to subscribed, [switch to subscribed], [switch to book on screen], [poll])"""
    subscribed = SUBSCRIBED[transport]
    with open(os.path.join(folder, run + ".log"), encoding="utf-8", errors="replace") as f:
        lines = [line.rstrip("\n") for line in f]
    with open(os.path.join(folder, run + ".start"), encoding="ascii") as f:
        started = float(f.read().strip())
    screen = {}
    with open(os.path.join(folder, run + ".screen"), encoding="ascii") as f:
        for row in f:
            k, seen, poll = row.split()
            screen[int(k)] = (float(seen), float(poll))
    first = None
    to_subscribed, to_screen, polls = [], [], []
    switch_at, switch_to, switches = None, None, 0
    for line in lines:
        at = epoch(line)
        if at is None:
            continue
        m = SWITCHING.search(line)
        if m:
            switches += 1
            switch_at, switch_to = at, m.group(2)
            if switches in screen:
                seen, poll = screen[switches]
                to_screen.append(seen - at)
                polls.append(poll)
            continue
        if subscribed in line:
            symbol = line.split(subscribed, 1)[1].split(" ", 1)[0]
            if first is None:
                first = at - started
            elif switch_at is not None and symbol == switch_to:
                to_subscribed.append(at - switch_at)
                switch_at = None
    if first is None or len(to_subscribed) != switches or len(to_screen) != switches:
        sys.exit(f"switch_figures: {run}: the log does not hold a subscribed line for "
                 f"the start and for each of its {switches} switches")
    return first, to_subscribed, to_screen, polls


def cell(values, anchor_ms):
    ms = [1000 * v for v in values]
    median = statistics.median(ms)
    return f"{median:7.1f} ({min(ms):.1f}-{max(ms):.1f}) {median / anchor_ms:5.1f}x"


def table(folder):
    anchors = {}
    with open(os.path.join(folder, "anchor"), encoding="ascii") as f:
        for row in f:
            transport, _round, median, _low, _high = row.split()
            anchors.setdefault(transport, []).append(float(median))
    runs = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".log"):
            run = name[: -len(".log")]
            transport = run.rsplit("-", 1)[0]
            runs.setdefault(transport, []).append(run)
    print(f"{'transport':<12} {'anchor, ms':>22}   {'start to subscribed, ms':>30}   "
          f"{'switch to subscribed, ms':>30}   {'switch to book on screen, ms':>30}   "
          f"{'poll':>6}   runs switches")
    every_anchor = []
    for transport in TRANSPORTS:
        if transport not in runs:
            continue
        starts, subscribed, screen, polls = [], [], [], []
        for run in runs[transport]:
            first, to_subscribed, to_screen, poll = run_figures(folder, run, transport)
            starts.append(first)
            subscribed += to_subscribed
            screen += to_screen
            polls += poll
        a = anchors[transport]
        every_anchor += a
        a_median = statistics.median(a)
        anchor_text = f"{a_median:.3f} ({min(a):.3f}-{max(a):.3f})"
        print(f"{transport:<12} {anchor_text:>22}   {cell(starts, a_median):>30}   "
              f"{cell(subscribed, a_median):>30}   {cell(screen, a_median):>30}   "
              f"{1000 * statistics.median(polls):4.1f}ms   {len(starts):4d} {len(subscribed):8d}")
    print("Each figure: median (fastest-slowest) in ms, then the median as a multiple of the "
          "median bare TLS 1.3 handshake\n(anchor) measured in the same turns; 'poll' is the "
          "median length of the screen poll that saw the book.")
    if every_anchor:
        print(f"anchor over the whole run: median {statistics.median(every_anchor):.3f} ms "
              f"of {len(every_anchor)} turns")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "anchor":
        anchor(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif len(sys.argv) == 7 and sys.argv[1] == "drive":
        drive(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6])
    elif len(sys.argv) == 3 and sys.argv[1] == "table":
        table(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
