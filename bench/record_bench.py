#!/usr/bin/env python3
"""Recording benchmark: a recorder process records a virtual board's stream; this prints what it
lost, what it wrote per event, the CPU it used and how its memory behaved.

    python3 bench/record_bench.py                       # 60 s at 4 M events/s, then 300 s at 100 k/s
    python3 bench/record_bench.py --full-s 10 --long-s 60
    python3 bench/record_bench.py --no-compress ...     # uncompressed batches

The virtual board runs in this process; the recorder (driver, receive thread and writer) runs in a
child, so its CPU time is its own. CPU is given as a percentage of one core over the recording's
wall-clock time; the goal at full rate is 25 % at most. Nothing here fails: it prints figures.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import pytrelk_virtual

RECORDER = """
    import json, resource, sys, time
    import pyarrow, pyarrow.ipc  # imported first: the figures are those of recording, not of starting up
    import pytrelk
    from trelk.recording import record

    device, seconds, path, compress = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
    t = pytrelk.Trelk()
    t.open(device)
    print("ready", flush=True)
    cpu0, wall0 = time.process_time(), time.monotonic()
    summary = record(t, seconds, path, compress=compress, progress=False)
    cpu, wall = time.process_time() - cpu0, time.monotonic() - wall0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"events": summary.events, "dropped": summary.dropped, "bytes": summary.file_bytes,
                      "cpu_s": cpu, "wall_s": wall, "peak_rss": peak}), flush=True)
"""


def rss_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def run(rate: float, seconds: float, compress: bool, directory: str, sample_s: float) -> tuple[dict, list]:
    path = os.path.join(directory, f"bench-{int(rate)}.arrows")
    if os.path.exists(path):
        os.unlink(path)
    with pytrelk_virtual.VirtualBoard() as board:
        board.set_event_rate(rate)
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(RECORDER), board.path, str(seconds), path,
                                  "1" if compress else "0"], stdout=subprocess.PIPE, text=True)
        assert child.stdout is not None
        if child.stdout.readline().strip() != "ready":
            raise SystemExit("the recorder did not start")
        sent0 = board.counters().events_sent
        samples = []
        start = time.monotonic()
        while child.poll() is None:
            try:
                samples.append((time.monotonic() - start, rss_bytes(child.pid)))
            except OSError:
                break
            try:
                child.wait(sample_s)
            except subprocess.TimeoutExpired:
                pass
        result = json.loads(child.stdout.read().strip().splitlines()[-1])
        result["sent"] = board.counters().events_sent - sent0
        result["seconds"] = seconds
    os.unlink(path)
    return result, samples


def report(title: str, rate: float, result: dict, samples: list) -> None:
    events, sent = result["events"], result["sent"]
    print(f"\n{title}: {rate:,.0f} events/s asked of the board, {result['wall_s']:.1f} s")
    print(f"  events sent by the board   {sent:>14,}")
    print(f"  events in the file         {events:>14,}   lost {sent - events:,} "
          f"({(sent - events) / sent * 100 if sent else 0:.4f} %), dropped by the driver {result['dropped']:,}")
    print(f"  rate recorded              {events / result['seconds']:>14,.0f} events/s of board time")
    print(f"  bytes on disk per event    {result['bytes'] / max(events, 1):>14.3f}   "
          f"({result['bytes'] / result['seconds'] * 3600 / 1e9:.2f} GB per hour at this rate)")
    print(f"  recorder CPU               {result['cpu_s'] / result['wall_s'] * 100:>13.1f} % of one core "
          f"(driver, receive thread, writer)")
    print(f"  recorder peak RSS          {result['peak_rss'] / 2**20:>11.1f} MiB")
    if samples:
        print("  RSS over time (s: MiB)    " + "  ".join(f"{t:.0f}: {r / 2**20:.1f}" for t, r in samples))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full-rate", type=float, default=4e6)
    parser.add_argument("--full-s", type=float, default=60.0)
    parser.add_argument("--typical-rate", type=float, default=1e5)
    parser.add_argument("--long-s", type=float, default=300.0)
    parser.add_argument("--no-compress", dest="compress", action="store_false")
    parser.add_argument("--dir", default=None, help="where the recordings go (default: a temporary directory)")
    args = parser.parse_args()

    directory = args.dir or tempfile.mkdtemp(prefix="trelk-record-bench-")
    free = shutil.disk_usage(directory).free
    worst = args.full_rate * args.full_s * 16 + args.typical_rate * args.long_s * 16
    print(f"recordings in {directory}: {free / 1e9:.1f} GB free, at most {worst / 1e9:.1f} GB needed")
    if free < worst * 1.2:
        raise SystemExit("not enough free space for uncompressed recordings of these lengths")
    print(f"compression: {'zstd' if args.compress else 'none'}; {os.cpu_count()} cores")

    if args.full_s > 0:
        result, samples = run(args.full_rate, args.full_s, args.compress, directory, max(args.full_s / 6, 1.0))
        report("full rate", args.full_rate, result, samples)
    if args.long_s > 0:
        result, samples = run(args.typical_rate, args.long_s, args.compress, directory, max(args.long_s / 10, 1.0))
        report("typical rate, long", args.typical_rate, result, samples)
    if not args.dir:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
