#!/usr/bin/env python3
"""Record the chip's output events to a file, open the file again, and plot a raster of the
events and the rate of each output address over time.

    python3 examples/recording.py                               # virtual board, 3 s
    python3 examples/recording.py /dev/ttyACM0 --seconds 60

The same recording from the shell: trelk record /dev/ttyACM0 --duration 60 -o run.arrows
"""
from __future__ import annotations

import argparse
import contextlib
import pathlib
from typing import Callable, Iterator, Optional

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import pytrelk
from trelk.recording import load_recording, record

ADDRESSES = 8


def options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--seconds", type=float, default=3.0, help="recording time (default 3 s)")
    parser.add_argument("--window", type=float, default=0.1, help="rate window in seconds (default 0.1)")


def main() -> None:
    args = parse_args("Record output events to a file, then plot them from the file", options)
    path = args.out / "recording.arrows"
    with board_device(args.device) as device:
        trelk = pytrelk.Trelk()
        trelk.open(device)
        summary = record(trelk, args.seconds, path, overwrite=True, metadata={"example": "recording.py"})
        del trelk  # let the device go before a virtual board stops
    print(f"recorded {summary.events} events ({summary.dropped} dropped) in {summary.elapsed_s:.2f} s "
          f"to {path}, {summary.file_bytes} bytes")

    # Everything below works from the file alone, as an analysis script would.
    events, meta = load_recording(path)
    board = meta["board"]
    print(f"board {board['serial_number']:#x}, firmware {'.'.join(map(str, board['firmware_version']))}, "
          f"started {meta['start_utc']}, ended cleanly: {meta['ended_cleanly']}")
    if len(events) == 0:
        print("No output events arrived.")
        return
    seconds = (events["time"] - events["time"][0]) * meta["time_base"]["tick_s"]
    span = max(float(seconds[-1]), args.window)
    edges = np.arange(0.0, span + args.window, args.window)

    print(f"{'address':>8} {'events':>7} {'mean rate (Hz)':>15}")
    fig, (raster, rates) = plt.subplots(2, 1, figsize=(10, 6), sharex=True)
    for address in range(ADDRESSES):
        mine = seconds[events["address"] == address]
        print(f"{address:>8} {len(mine):>7} {len(mine) / span:>15.1f}")
        raster.plot(mine, np.full(len(mine), address), "|", markersize=6, color=f"C{address}")
        counts, _ = np.histogram(mine, bins=edges)
        rates.step(edges[:-1], counts / args.window, where="post", label=str(address), color=f"C{address}")
    raster.set(ylabel="output address", yticks=range(ADDRESSES), title=f"{len(events)} events from {path.name}")
    rates.set(xlabel="time (s)", ylabel="rate (Hz)", ylim=(0, None),
              title=f"Rate per address in {args.window * 1e3:.0f} ms windows")
    rates.legend(title="address", ncol=ADDRESSES, fontsize="small", loc="lower right")
    fig.tight_layout()
    png = args.out / "recording.png"
    fig.savefig(png, dpi=100)
    print(f"plot: {png}")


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
