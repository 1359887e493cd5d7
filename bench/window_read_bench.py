#!/usr/bin/env python3
"""Reading a long recording by time window: peak memory (ru_maxrss) and time of each way of reading
a file of 10^8 events (about 17 minutes at 100,000 events/s; 1.6 GB as NumPy records).

    python3 bench/window_read_bench.py                    # 10^8 events
    python3 bench/window_read_bench.py --events 10000000  # a smaller file

The file is written once with the recorder's own writer (compressed batches of 2^19 events, each
naming its time span). Each reading runs in a child process of its own, so that its peak resident
memory is its own: a one-second window (load_recording(start=, stop=)), the metadata alone
(read_metadata), and a pass over every event in batches (iter_recording). Reading the whole file
into one array would take its full 16 bytes per event; that is printed for scale, not run.
Nothing here fails: it prints figures.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

from trelk import _recfile, events

RATE = 100_000  # events per second
BATCH = 1 << 19

READER = """
    import json, resource, sys, time
    import numpy as np, pyarrow, pyarrow.ipc  # loaded first: the figures are the reading's
    from trelk.recording import iter_recording, load_recording, read_metadata

    how, path = sys.argv[1], sys.argv[2]
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    began = time.perf_counter()
    if how == "window":
        start = float(sys.argv[3])
        loaded = load_recording(path, start=start, stop=start + 1.0)
        count = len(loaded.events)
    elif how == "metadata":
        count = read_metadata(path)["total_events"]
    else:
        count = 0
        per_address = np.zeros(8, dtype=np.int64)
        for batch in iter_recording(path):
            count += len(batch)
            per_address += np.bincount(batch["address"], minlength=8)[:8]
    took = time.perf_counter() - began
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"events": count, "seconds": took, "peak": peak, "base": base}))
"""


def write_file(path: str, count: int) -> float:
    """A recording of ``count`` events at RATE per second; returns the seconds it took."""
    began = time.perf_counter()
    header = {"start_time": 0, "time_base": {"tick_s": events.TICK_S}, "sorted_by": "time"}
    writer = _recfile.RecordingWriter(path, events.EVENT_DTYPE, header, overwrite=True)
    ticks_per_event = 1.0 / (RATE * events.TICK_S)
    for first in range(0, count, BATCH):
        index = np.arange(first, min(count, first + BATCH), dtype=np.int64)
        batch = np.zeros(len(index), events.EVENT_DTYPE)
        batch["time"] = (index * ticks_per_event).astype(np.int64)
        batch["address"] = ((index * 2654435761) >> 13) % 8  # scattered, as spikes are
        batch["timestamp"] = batch["time"] % 8192
        writer.write(batch, {"events": writer.events + len(batch), "dropped": 0})
    writer.close({"events": count, "dropped": 0, "stop_reason": "completed"})
    return time.perf_counter() - began


def read(how: str, path: str, *extra: str) -> dict[str, float]:
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(READER), how, path, *extra],
                            capture_output=True, text=True, check=True)
    figures: dict[str, float] = json.loads(result.stdout)
    return figures


def mib(value: float) -> str:
    return f"{value / 2**20:8.1f} MiB"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=10**8, help="events in the file (default 10^8)")
    parser.add_argument("--dir", default=None, help="where to write the file (default: a temporary directory)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        path = os.path.join(folder, "long.arrows")
        took = write_file(path, args.events)
        span = args.events / RATE
        print(f"file: {args.events:,} events, {span:,.0f} s at {RATE:,} events/s, "
              f"{os.path.getsize(path) / 2**20:.1f} MiB on disk (written in {took:.1f} s)")
        print(f"the whole file as one array would be {mib(args.events * events.EVENT_DTYPE.itemsize)}")
        print(f"{'reading':<34} {'events':>13} {'time':>9} {'peak RSS':>12} {'above start-up':>15}")
        for label, how, extra in (("1 s window near the start", "window", (str(1.0),)),
                                  ("1 s window in the middle", "window", (str(span / 2),)),
                                  ("1 s window at the end", "window", (str(max(0.0, span - 1.0)),)),
                                  ("metadata only", "metadata", ()),
                                  ("every event, batch by batch", "iterate", ())):
            figures = read(how, path, *extra)
            print(f"{label:<34} {int(figures['events']):>13,} {figures['seconds']:>8.2f}s "
                  f"{mib(figures['peak']):>12} {mib(figures['peak'] - figures['base']):>15}")


if __name__ == "__main__":
    main()
