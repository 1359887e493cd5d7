#!/usr/bin/env python3
"""Stimulate the chip while recording in the background, then align its spikes to the stimuli
from the file alone: peri-stimulus spike counts per output address.

    python3 examples/stimulus.py                                  # virtual board, 20 pulses
    python3 examples/stimulus.py /dev/ttyACM0 --pulses 40 --every 0.25

The same from the shell: trelk record /dev/ttyACM0 --duration 10 --pulse-every 0.25 -o stim.arrows
"""
from __future__ import annotations

import argparse
import contextlib
import pathlib
import time
from typing import Callable, Iterator, Optional

import numpy as np

import pytrelk
import trelk
from trelk.recording import load_recording

ADDRESSES = 8


def options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--pulses", type=int, default=20, help="pulses to send (default 20)")
    parser.add_argument("--every", type=float, default=0.25, help="seconds between pulses (default 0.25)")
    parser.add_argument("--bin", type=float, default=0.01, help="bin width in seconds (default 0.01)")


def main() -> None:
    args = parse_args("Peri-stimulus spike counts from a recording with its stimuli", options)
    path = args.out / "stimulus.arrows"
    pulse = pytrelk.Vorix.generate_pulse_event()
    with board_device(args.device) as device, trelk.Board(device) as board:
        board.set_voltage(channel="AIN0", volts=0.9)   # goes into the file's settings
        with board.recording(path, overwrite=True, metadata={"example": "stimulus.py"}) as rec:
            start = time.monotonic()
            for n in range(args.pulses):
                # The experiment's pace: each pulse at its planned time.
                rec.wait(max(0.0, start + (n + 1) * args.every - time.monotonic()))
                board.send_chip_events([pulse])          # logged in the file, with its time
            rec.wait(0.1)                                # the last pulse's spikes
    # From the file alone, as an analysis script would.
    loaded = load_recording(path)
    print(f"recorded {len(loaded.events)} events and {len(loaded.commands)} commands to {path}")
    events, meta = loaded
    tick_s = meta["time_base"]["tick_s"]
    stimuli = loaded.stimulus_times(events=[pulse])     # ticks of events["time"]
    # Bins centred on whole multiples of the bin width: a spike within about a tick of its pulse
    # (the host's send time on the board's time line is known to about a tick) counts at 0 ms.
    edges = np.arange(-0.05, 0.1 + args.bin, args.bin) - args.bin / 2
    counts = np.zeros((ADDRESSES, len(edges) - 1), dtype=np.int64)
    for tick in stimuli:
        offset = (events["time"].astype(np.int64) - tick) * tick_s
        near = (offset >= edges[0]) & (offset < edges[-1])
        for address in range(ADDRESSES):
            counts[address] += np.histogram(offset[near & (events["address"] == address)], bins=edges)[0]
    print(f"peri-stimulus spike counts over {len(stimuli)} pulses (rows: address; columns: bins of "
          f"{args.bin * 1e3:.0f} ms centred on the ms shown)")
    print("addr " + " ".join(f"{(e + args.bin / 2) * 1e3:>4.0f}" for e in edges[:-1]))
    for address in range(ADDRESSES):
        print(f"{address:>4} " + " ".join(f"{c:>4d}" for c in counts[address]))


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
                        help=f"directory for the output (default: {DEFAULT_OUT})")
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    return args


@contextlib.contextmanager
def board_device(device: Optional[str]) -> Iterator[str]:
    """The device path given, or else a virtual board's for the length of the block. Open the board
    inside the block and let it go before the block ends: the virtual board stops with the block."""
    if device:
        yield device
        return
    import pytrelk_virtual

    with pytrelk_virtual.VirtualBoard() as board:
        board.set_event_rate(20)
        print(f"No device given: using a virtual board at {board.path}")
        yield board.path


if __name__ == "__main__":
    main()
