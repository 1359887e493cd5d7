"""Where the examples find a board: the device path given on the command line, or a virtual board.

    with board_device(args.device) as device:
        run(device)

With a path (a real board is usually /dev/ttyACM0) it is used as it is. Without one, a virtual
board is started for the length of the block, so every example also runs on a machine without
hardware. Open the Trelk inside the block and let it go before the block ends: the virtual board
stops when the block is left.
"""
from __future__ import annotations

import argparse
import contextlib
import pathlib
from typing import Callable, Iterator, Optional

DEFAULT_OUT = pathlib.Path(__file__).resolve().parent / "out"


@contextlib.contextmanager
def board_device(device: Optional[str]) -> Iterator[str]:
    if device:
        yield device
        return
    import pytrelk_virtual

    with pytrelk_virtual.VirtualBoard() as board:
        print(f"No device given: using a virtual board at {board.path}")
        yield board.path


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
