#!/usr/bin/python3
# Times python3-msgpack's unpackb on the relay frames that bench_market decodes (the same
# bytes, built here with the same encodings) and prints them beside bench_market's
# figures. With --bench both sides run on one CPU, taking turns (C++, Python, C++, ...), and
# the ratio of each turn is printed with their median:
#
#   /usr/bin/python3 bench/decode_vs_python.py --bench build/bench/bench/bench_market [--cpu N]
#
# With --cpp it reads figures from an earlier bench_market JSON output instead (unpinned, so
# the two sides may have run on cores of different speed):
#
#   bench_market --benchmark_filter=Decode --benchmark_out=market.json
#   /usr/bin/python3 bench/decode_vs_python.py --cpp market.json
#
# Without either only the Python figures are printed. Run it with Debian's own
# interpreter: a python3 that comes first on PATH may lack the python3-msgpack module.
import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import timeit

import msgpack


class Writer:
    """The explicit encodings of the C++ benchmark's frame writer, byte for byte."""

    def __init__(self):
        self.out = bytearray()

    def fixmap(self, n):
        self.out.append(0x80 | n)
        return self

    def array(self, n):
        if n < 16:
            self.out.append(0x90 | n)
        else:
            self.out += struct.pack(">BH", 0xDC, n)
        return self

    def str(self, s):
        data = s.encode()
        assert len(data) < 256
        if len(data) < 32:
            self.out.append(0xA0 | len(data))
        else:
            self.out += struct.pack(">BB", 0xD9, len(data))
        self.out += data
        return self

    key = str

    def fixint(self, v):
        self.out.append(v & 0x7F)
        return self

    def u16(self, v):
        self.out += struct.pack(">BH", 0xCD, v)
        return self

    def u32(self, v):
        self.out += struct.pack(">BI", 0xCE, v)
        return self

    def f64(self, v):
        self.out += struct.pack(">Bd", 0xCB, v)
        return self


def depth_frame():
    w = Writer().fixmap(9)
    w.key("seq").u32(123456).key("type").str("depth").key("symbol").str("AAPL")
    w.key("position").fixint(3).key("operation").fixint(1).key("side").str("bid")
    w.key("price").f64(189.25).key("size").u16(300).key("exchange").str("NSDQ")
    return bytes(w.out)


def trade_frame():
    w = Writer().fixmap(7)
    w.key("seq").u32(123457).key("type").str("trade").key("symbol").str("AAPL")
    w.key("time").str("2026-12-15T14:30:00.123Z").key("price").f64(189.27)
    w.key("size").fixint(100).key("exchange").str("ARCA")
    return bytes(w.out)


def snapshot_frame():
    w = Writer().fixmap(5)
    w.key("seq").u32(99).key("type").str("snapshot").key("symbol").str("AAPL")
    for side in ("bids", "asks"):
        bid = side == "bids"
        w.key(side).array(20)
        for i in range(20):
            w.fixmap(5).key("position").fixint(i).key("side").str("bid" if bid else "ask")
            w.key("price").f64(189.25 - 0.01 * i if bid else 189.26 + 0.01 * i)
            w.key("size").u16(100 + 10 * i).key("exchange").str("ARCA" if i % 2 else "NSDQ")
    return bytes(w.out)


# (label, bench_market benchmark, frame)
FRAMES = [
    ("Depth", "BM_DecodeDepth", depth_frame()),
    ("Trade", "BM_DecodeTrade", trade_frame()),
    ("Snapshot, 20 rows per side", "BM_DecodeSnapshot20", snapshot_frame()),
]

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def cpp_figures(path):
    """CPU nanoseconds per frame by benchmark name, from Google Benchmark's JSON output:
    the best repetition, or the median when only aggregates were reported."""
    try:
        with open(path, encoding="utf-8") as f:
            report = json.load(f)
    except (OSError, ValueError) as e:
        print(f"decode_vs_python: cannot read {path}: {e}", file=sys.stderr)
        return {}
    best, median = {}, {}
    for b in report.get("benchmarks", []):
        if "cpu_time" not in b:
            continue
        name = b.get("run_name", b.get("name"))
        ns = b["cpu_time"] * UNIT_NS.get(b.get("time_unit", "ns"), 1.0)
        if b.get("run_type", "iteration") == "iteration":
            best[name] = min(ns, best.get(name, ns))
        elif b.get("aggregate_name") == "median":
            median[name] = ns
    return {**median, **best}


def cpp_turn(bench, min_time):
    """One run of bench_market's three frame decodes on the CPU this process is pinned to
    (a child inherits the affinity); CPU nanoseconds per frame by benchmark name, the best
    of five repetitions, as the Python side keeps its best run."""
    names = "|".join(name for _, name, _ in FRAMES)
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([bench, f"--benchmark_filter=^({names})$",
                        f"--benchmark_min_time={min_time}", "--benchmark_repetitions=5",
                        f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return cpp_figures(out.name)


def pinned(args):
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    native = "C extension" if msgpack.Unpacker.__module__ != "msgpack.fallback" else "pure Python"
    version = ".".join(map(str, msgpack.version))
    print(f"CPU time per frame on CPU {cpu}, {args.turns} turns each, C++ and Python in turn; "
          f"python3-msgpack {version} ({native}) unpackb; load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    cpp_runs = {name: [] for _, name, _ in FRAMES}
    py_runs = {name: [] for _, name, _ in FRAMES}
    for _ in range(args.turns):
        figures = cpp_turn(args.bench, args.min_time)
        for label, name, frame in FRAMES:
            if name not in figures:
                print(f"decode_vs_python: {name} missing from bench_market's output",
                      file=sys.stderr)
                return 1
            cpp_runs[name].append(figures[name])
            py_runs[name].append(python_ns(frame, args.repeat))
    print(f"{'frame':<28}{'bytes':>6}{'tarnwick':>12}{'unpackb':>12}{'speed-up':>10}"
          "   per turn")
    for label, name, frame in FRAMES:
        ratios = [py / cpp for cpp, py in zip(cpp_runs[name], py_runs[name])]
        turns = " ".join(f"{r:.1f}" for r in ratios)
        print(f"{label:<28}{len(frame):>6}{show(statistics.median(cpp_runs[name])):>12}"
              f"{show(statistics.median(py_runs[name])):>12}"
              f"{statistics.median(ratios):>9.1f}x   {turns}")
    return 0


def python_ns(frame, repeat):
    """Best of `repeat` runs of unpackb on one frame, in CPU nanoseconds per call (CPU
    time, like the C++ figures, so that a busy machine's waits are left out)."""
    timer = timeit.Timer("unpackb(frame)", timer=time.process_time,
                         globals={"unpackb": msgpack.unpackb, "frame": frame})
    # Many short runs: on a busy machine the best one is the least disturbed.
    number, _ = timer.autorange()
    number = max(1, number // 10)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def show(ns):
    if ns is None:
        return "-"
    if ns >= 1e4:
        return f"{ns / 1e3:.1f} us"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def main():
    parser = argparse.ArgumentParser(
        description="unpackb per frame, beside bench_market's decode figures")
    parser.add_argument("--cpp", help="bench_market's JSON output (--benchmark_out)")
    parser.add_argument("--bench", help="the bench_market program, run pinned in turns")
    parser.add_argument("--cpu", type=int, help="the CPU for --bench (default: the last allowed)")
    parser.add_argument("--turns", type=int, default=5, help="C++/Python turns for --bench")
    parser.add_argument("--min-time", default="0.05", help="bench_market's minimum time per figure")
    parser.add_argument("--repeat", type=int, default=30, help="timed runs per frame; the best is kept")
    args = parser.parse_args()
    if args.bench:
        return pinned(args)

    cpp = cpp_figures(args.cpp) if args.cpp else {}
    rows = [(label, len(frame), cpp.get(name), frame) for label, name, frame in FRAMES]
    if args.cpp:
        rows = [r for r in rows if r[2] is not None]
        if not rows:
            print("decode_vs_python: no decode figures in the C++ output; nothing to compare")
            return 0

    native = "C extension" if msgpack.Unpacker.__module__ != "msgpack.fallback" else "pure Python"
    version = ".".join(map(str, msgpack.version))
    print(f"CPU time per frame; python3-msgpack {version} ({native}) unpackb, best of {args.repeat} runs")
    print(f"{'frame':<28}{'bytes':>6}{'tarnwick':>12}{'unpackb':>12}{'speed-up':>10}")
    for label, size, cpp_ns, frame in rows:
        py = python_ns(frame, args.repeat)
        ratio = f"{py / cpp_ns:.1f}x" if cpp_ns else "-"
        print(f"{label:<28}{size:>6}{show(cpp_ns):>12}{show(py):>12}{ratio:>10}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
