#!/usr/bin/env python3
"""Sweep the current into one current input over two decades: what was asked, what the board set,
and what the input reads back.

    python3 examples/current_sweep.py                          # virtual board, GO23
    python3 examples/current_sweep.py /dev/ttyACM0 --adc GO22 --dac GO22 --steps 30

The board sets a current by searching for the output voltage that produces it, in steps of the
input's resolution; on GO23, GO22, GO21_N and GO20_N a switch on the board selects a range 100 times
finer, which the driver tries first for small currents.
"""
from __future__ import annotations

import argparse
import contextlib
import pathlib
from typing import Callable, Iterator, Optional

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

import pytrelk
from pytrelk import AdcChannel, DacChannel

CURRENT_INPUTS = [name for name, channel in AdcChannel.__members__.items() if channel.value >= 16]


def options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--adc", default="GO23", choices=CURRENT_INPUTS, help="current input (default GO23)")
    parser.add_argument("--dac", default="GO23", choices=list(DacChannel.__members__),
                        help="output that drives it (default GO23)")
    parser.add_argument("--steps", type=int, default=25, help="number of currents (default 25)")


def sweep(device: str, adc: AdcChannel, dac: DacChannel, steps: int) -> list[tuple[float, float, float]]:
    trelk = pytrelk.Trelk()
    trelk.open(device)
    limit = trelk.get_max_current(adc)
    print(f"{adc.name}: currents up to {limit * 1e6:.3f} uA")
    rows = []
    for i in range(steps):
        asked = limit * 0.95 * 10 ** (-2 * (1 - i / max(1, steps - 1)))  # 0.95 % .. 95 % of the limit
        try:
            was_set = trelk.set_current(adc, dac, asked)
        except RuntimeError as error:
            # Whether a current can be reached depends on the board and its load: skip refusals.
            print(f"  {asked * 1e6:10.4f} uA not set: {error}")
            continue
        rows.append((asked, was_set, trelk.read_current(adc)))
    return rows


def main() -> None:
    args = parse_args("Current sweep on one current input", options)
    adc, dac = AdcChannel.__members__[args.adc], DacChannel.__members__[args.dac]
    with board_device(args.device) as device:
        rows = sweep(device, adc, dac, args.steps)

    print(f"\n{'asked (uA)':>12} {'set (uA)':>12} {'read (uA)':>12}")
    for asked, was_set, read in rows:
        print(f"{asked * 1e6:12.4f} {was_set * 1e6:12.4f} {read * 1e6:12.4f}")

    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    asked_uA = [r[0] * 1e6 for r in rows]
    left.loglog(asked_uA, [r[1] * 1e6 for r in rows], "o", ms=4, label="set")
    left.loglog(asked_uA, [r[2] * 1e6 for r in rows], "x", label="read back")
    left.loglog(asked_uA, asked_uA, ":", color="grey", label="asked")
    left.set(xlabel="asked (uA)", ylabel="current (uA)", title=f"{args.adc} driven by {args.dac}")
    left.legend()
    right.semilogx(asked_uA, [(r[2] - r[0]) * 1e9 for r in rows], "o-", ms=3)
    right.set(xlabel="asked (uA)", ylabel="read back - asked (nA)", title="Error")
    fig.tight_layout()
    path = args.out / "current_sweep.png"
    fig.savefig(path, dpi=100)
    print(f"\nPlot saved: {path}")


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
