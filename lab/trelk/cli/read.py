"""`trelk read voltage|current`: readings of inputs as CSV with a time column."""
from __future__ import annotations

import argparse
import time
from typing import Iterator

from .. import conversions as conv
from ._args import EXIT_OK, _arg, count_arg, pause_arg
from ._args import Parser
from ._common import command_group, _unit, _write_rows, leaf, open_board


def _read(args: argparse.Namespace, kind: str) -> int:
    channels = [conv.voltage_input(c) if kind == "voltage" else conv.current_input(c) for c in args.channels]
    header = ["time_s"] + [f"{c.name}_{_unit(c)}" for c in channels]
    with open_board(args) as board:
        read = board.read_voltage if kind == "voltage" else board.read_current

        def rows() -> Iterator[list[float]]:
            start = time.monotonic()
            n = 0
            while args.count == 0 or n < args.count:
                if n:
                    # Paced from the start, so the readings do not drift later and later.
                    time.sleep(max(0.0, start + n * args.interval - time.monotonic()))
                now = time.monotonic() - start
                yield [now] + [read(channel=c) for c in channels]
                n += 1

        try:
            _write_rows(header, rows())
        except KeyboardInterrupt:
            if args.count != 0:
                raise
    return EXIT_OK


def cmd_read_voltage(args: argparse.Namespace) -> int:
    return _read(args, "voltage")


def cmd_read_current(args: argparse.Namespace) -> int:
    return _read(args, "current")


def add(commands: "argparse._SubParsersAction[Parser]") -> None:
    group = command_group(commands, "read", "read inputs: voltage, current (CSV)", "Read inputs; CSV on stdout.")
    for kind, names, convert, run in (("voltage", conv.VOLTAGE_INPUTS, conv.voltage_input, cmd_read_voltage),
                                      ("current", conv.CURRENT_INPUTS, conv.current_input, cmd_read_current)):
        unit = "volts" if kind == "voltage" else "amperes"
        sub = leaf(group, kind, f"read {kind} inputs in {unit}: CSV with a time column", run)
        sub.add_argument("channels", nargs="+", type=_arg(convert), metavar="CHANNEL",
                         help=f"{kind} input: " + ", ".join(names))
        sub.add_argument("--count", type=_arg(count_arg), default=1, metavar="N",
                         help="readings per channel (default 1; 0: until interrupted)")
        sub.add_argument("--interval", type=_arg(pause_arg), default=0.0, metavar="S",
                         help="seconds between readings (default 0: back to back)")
