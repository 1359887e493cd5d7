#!/usr/bin/env python3
"""Spike rate of each of the chip's eight output addresses, in windows over a listening period,
while a train of pulse events stimulates the chip.

    python3 examples/spike_rate.py                              # virtual board
    python3 examples/spike_rate.py /dev/ttyACM0 --seconds 5 --pulse-hz 20
"""
from __future__ import annotations

import argparse
import contextlib
import pathlib
import time
from typing import Callable, Iterator, Optional

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

import pytrelk
from pytrelk import Vorix

ADDRESSES = 8


def options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--seconds", type=float, default=2.0, help="listening time (default 2 s, at most 65.535)")
    parser.add_argument("--pulse-hz", type=float, default=10.0, help="pulse events per second (default 10)")
    parser.add_argument("--window", type=float, default=0.1, help="rate window in seconds (default 0.1)")


def listen(device: str, seconds: float, pulse_hz: float) -> list[pytrelk.VorixOutputEvent]:
    trelk = pytrelk.Trelk()
    trelk.open(device)
    pulse = Vorix.generate_pulse_event()
    events: list[pytrelk.VorixOutputEvent] = []
    trelk.request_events(seconds)
    start = time.monotonic()
    next_pulse = start
    # The board keeps sending for the requested time; read_events takes what has arrived so far,
    # so draining it now and then keeps the queue short.
    while time.monotonic() - start < seconds + 0.3:
        if pulse_hz > 0 and time.monotonic() >= next_pulse and time.monotonic() - start < seconds:
            trelk.send_vorix_events([pulse])
            next_pulse += 1.0 / pulse_hz
        time.sleep(0.01)
        events += trelk.read_events()
    return events


def main() -> None:
    args = parse_args("Spike rate per output address", options)
    with board_device(args.device) as device:
        events = listen(device, args.seconds, args.pulse_hz)
    if not events:
        print("No output events arrived.")
        return

    seconds = unwrap_timestamps([e.timestamp for e in events])
    windows = max(1, int(seconds[-1] / args.window) + 1)
    counts = [[0] * windows for _ in range(ADDRESSES)]
    for t, e in zip(seconds, events):
        counts[e.address][min(windows - 1, int(t / args.window))] += 1
    span = seconds[-1] if seconds[-1] > 0 else args.window

    print(f"{len(events)} events over {span:.2f} s")
    print(f"{'address':>8} {'events':>7} {'mean rate (Hz)':>15}")
    for address in range(ADDRESSES):
        total = sum(counts[address])
        print(f"{address:>8} {total:>7} {total / span:>15.1f}")

    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4), gridspec_kw={"width_ratios": [1, 2]})
    left.bar(range(ADDRESSES), [sum(c) / span for c in counts])
    left.set(xlabel="output address", ylabel="mean rate (Hz)", xticks=range(ADDRESSES), title="Per address")
    centres = [(w + 0.5) * args.window for w in range(windows)]
    right.step(centres, [sum(counts[a][w] for a in range(ADDRESSES)) / args.window for w in range(windows)],
               where="mid")
    right.set(xlabel="time (s)", ylabel="rate, all addresses (Hz)", ylim=(0, None),
              title=f"In {args.window * 1e3:.0f} ms windows, {args.pulse_hz:g} pulses/s")
    fig.tight_layout()
    path = args.out / "spike_rate.png"
    fig.savefig(path, dpi=100)
    print(f"\nPlot saved: {path}")


def unwrap_timestamps(stamps: list[int]) -> list[float]:
    """Board timestamps (1.024 ms units, 13 bits, wrapping every 8.4 s) as seconds from the first."""
    seconds: list[float] = []
    offset = 0
    previous = stamps[0] if stamps else 0
    for stamp in stamps:
        if stamp < previous - 4096:
            offset += 8192
        previous = stamp
        seconds.append((stamp + offset - stamps[0]) * 1.024e-3)
    return seconds


# ---- the board: the path given, or a virtual board. Each example carries its own copy of these
# few lines, so that it runs wherever it is copied.

DEFAULT_OUT = pathlib.Path(__file__).resolve().parent / "out"


def parse_args(description: str,
               add_arguments: Optional[Callable[[argparse.ArgumentParser], None]] = None) -> argparse.Namespace:
    """The options every example takes (a device path, --out), plus those `add_arguments` adds."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("device", nargs="?",
                        help="serial device of the board, e.g. /dev/ttyACM0 (default: start a virtual board)")
    parser.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT,
                        help=f"directory for the plots (default: {DEFAULT_OUT})")
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    return args


@contextlib.contextmanager
def board_device(device: Optional[str]) -> Iterator[str]:
    """The device path given, or else a virtual board's for the length of the block. Open the Trelk
    inside the block and let it go before the block ends: the virtual board stops with the block."""
    if device:
        yield device
        return
    import pytrelk_virtual

    with pytrelk_virtual.VirtualBoard() as board:
        print(f"No device given: using a virtual board at {board.path}")
        yield board.path


if __name__ == "__main__":
    main()
