#!/usr/bin/env python3
"""Soak drill: 10^8 chip output events streamed through the driver and drained from Python.

A virtual board in Counter mode (word i of a stream is i mod 65536) streams at a fixed rate,
below what a Python loop that looks at every event drains (reading an event's fields costs
about 1 us here), in requests of at most 65.535 s; the script drains with
read_events, checks every word against the counter, and samples the resident size once a
second. Reports events, words lost, the rate, and the resident size over the run.

    python3 bench/drills/soak.py                       10^8 events at 600 k events/s (under 3 minutes)
    python3 bench/drills/soak.py --events 1e7 --rate 2e6
"""
import argparse
import os
import sys
import time
from itertools import chain

import numpy as np

import pytrelk
import pytrelk_virtual


def rss_kib():
    with open(f"/proc/{os.getpid()}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def count_lost(batch, expect):
    """Words lost before and inside `batch`, given the word expected first; and the next one expected."""
    if not batch:
        return 0, expect
    # One call per event: each property read of a bound record costs about as much as as_tuple().
    flat = np.fromiter(chain.from_iterable(map(pytrelk.VorixOutputEvent.as_tuple, batch)), dtype=np.int64,
                       count=2 * len(batch))
    words = flat[1::2] << 13 | flat[0::2]
    gaps = (np.diff(words, prepend=expect - 1) - 1) & 0xFFFF
    return int(gaps.sum()), (int(words[-1]) + 1) & 0xFFFF


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=float, default=1e8)
    ap.add_argument("--rate", type=float, default=6e5, help="events per second the board sends")
    args = ap.parse_args()
    target = int(args.events)

    board = pytrelk_virtual.VirtualBoard()
    board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
    board.set_event_rate(args.rate)
    trelk = pytrelk.Trelk()
    trelk.open(board.path)

    total = lost = requests = 0
    largest_batch = 0
    samples = []  # (seconds since start, events so far, resident KiB)
    t0 = time.monotonic()
    next_sample = t0
    while total < target:
        # One request; the board's counter starts again at 0 with each.
        duration = min(65.535, (target - total) / args.rate + 0.05)
        trelk.request_events(duration)
        requests += 1
        expect = 0
        started = False  # the board has taken up the request (or its events have come)
        while True:
            started = started or board.streaming
            batch = trelk.read_events()
            if batch:
                started = True
                largest_batch = max(largest_batch, len(batch))
                n, expect = count_lost(batch, expect)
                lost += n
                total += len(batch)
                del batch
            elif started and not board.streaming:
                # The board has sent its last packet, but the driver may not have read it yet: a
                # request sent now would be cut short by that packet, which ends the stream it
                # finds awaited. A command's answer comes after it on the line, so once the
                # command returns every event of this request is queued.
                trelk.get_teensy_sn()
                rest = trelk.read_events()
                n, expect = count_lost(rest, expect)
                lost += n
                total += len(rest)
                break
            else:
                time.sleep(0.001)
            now = time.monotonic()
            if now >= next_sample:
                samples.append((now - t0, total, rss_kib()))
                next_sample = now + 1.0
                if len(samples) % 10 == 0:
                    print(f"  {now - t0:6.1f} s  {total:>12,} events  {samples[-1][2] / 1024:7.1f} MiB resident",
                          flush=True)
    seconds = time.monotonic() - t0
    samples.append((seconds, total, rss_kib()))
    sent = board.counters().events_sent
    del trelk
    board.close()

    # Flat: after the first tenth of the run, the resident size stays within a band.
    steady = [kib for (t, _, kib) in samples if t >= seconds / 10] or [samples[-1][2]]
    print(f"events received {total:,} of {sent:,} sent, in {requests} requests; lost {lost}")
    print(f"rate {total / seconds:,.0f} events/s over {seconds:.1f} s; largest read_events batch {largest_batch:,}")
    print(f"resident size after the first tenth: min {min(steady) / 1024:.1f} MiB, max {max(steady) / 1024:.1f} MiB, "
          f"end {samples[-1][2] / 1024:.1f} MiB ({len(samples)} samples)")
    flat = max(steady) - min(steady) <= 16 * 1024
    ok = lost == 0 and total == sent and total >= target and flat
    print(f"soak: {total:,} events, {lost} lost, resident size {'flat' if flat else 'NOT FLAT'} "
          f"(band {(max(steady) - min(steady)) / 1024:.1f} MiB) -> {'ok' if ok else 'FAILED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
