"""`trelk sweep voltage|current|led`: step a setting through values and measure at each point, into a
sweep file (trelk.sweep writes it), each point also as a CSV row on stdout; optionally a plot."""
from __future__ import annotations

import argparse
import math
import sys
from typing import Optional

import numpy as np

from .. import _recfile
from .. import sweep as sweeps
from ._args import EXIT_FAILURE, EXIT_OK, Parser, _arg, _float, output_file_arg
from ._common import command_group, leaf, open_board
from ._streams import say
from .acquire import _check_plot_path
from .record import _metadata_arg


def _settle_arg(text: str) -> float:
    value = _float(text, "settle time", "seconds")
    if not 0 <= value <= 3600:
        raise ValueError(f"settle time {text} s is out of range: give 0 to 3600 s")
    return value


def _cell(value: object) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, float) and math.isfinite(value):
        # A board value (a 32-bit float) in the fewest digits that give it back, as `trelk read` writes it.
        return str(np.float32(value)) if float(np.float32(value)) == value else repr(value)
    return str(value)


class _Rows:
    """Each point as a CSV row on stdout, once it is in the file (waveforms stay in the file)."""

    def __init__(self) -> None:
        self.header: Optional[list[str]] = None

    def __call__(self, row: dict[str, object]) -> None:
        if self.header is None:
            self.header = [name for name, value in row.items() if not isinstance(value, list)]
            sys.stdout.write(",".join(self.header) + "\n")
        sys.stdout.write(",".join(_cell(row[name]) for name in self.header) + "\n")
        sys.stdout.flush()


def _setting(args: argparse.Namespace) -> sweeps.Setting:
    if args.what == "voltage":
        return sweeps.Voltage(args.channel)
    if args.what == "current":
        return sweeps.Current(args.channel, args.dac)
    return sweeps.Led()


def cmd_sweep(args: argparse.Namespace) -> int:
    prog = f"trelk sweep {args.what}"
    setting = _setting(args)
    for i, value in enumerate(args.values):  # all of them before the board is opened
        try:
            setting.check(value)
        except ValueError as error:
            raise ValueError(f"sweep point {i} ({value:g}): {error}") from None
    _check_plot_path(args.plot)
    try:
        _recfile.check_destination(args.output, args.overwrite)
    except _recfile.DestinationExistsError as err:
        say(f"{prog}: {err.path} already exists: choose another name, or add --overwrite")
        return EXIT_FAILURE
    metadata: dict[str, object] = {"virtual_board": True} if args.select_virtual else {}
    metadata.update(args.meta)
    with open_board(args) as board:
        summary = board.sweep(setting=setting, values=args.values, measure=args.measure, path=args.output,
                              settle_seconds=args.settle, overwrite=args.overwrite, metadata=metadata,
                              progress=args.progress, on_point=_Rows(), compress=args.compress)
    if summary.stop_reason != "completed":
        say(f"{prog}: stopped after {summary.points} of {summary.planned} points; {summary.path} holds them")
    if args.plot and summary.points:
        sweeps.plot_sweep(sweeps.load_sweep(summary.path), args.plot)
        say(f"trelk: plot written to {args.plot}")
    return EXIT_OK


def add(commands: "argparse._SubParsersAction[Parser]") -> None:
    group = command_group(
        commands, "sweep", "step a setting and measure at each point, into a file",
        "Step a voltage, a current or the LED through values; at each point set it, settle, measure, and "
        "write the point to FILE (readable even if the sweep is killed) and as a CSV row on stdout. Ctrl-C "
        "ends it early and keeps every finished point. Read FILE with trelk.sweep.load_sweep(FILE).")
    sub = leaf(group, "voltage", "step a DAC output through voltages", cmd_sweep)
    sub.add_argument("channel", type=_arg(lambda t: sweeps.Voltage(t).channel), metavar="CHANNEL",
                     help="DAC output, e.g. AIN0")
    sub = leaf(group, "current", "step a current input through currents, driven by a DAC output", cmd_sweep)
    sub.add_argument("channel", type=_arg(lambda t: sweeps.Current(t, "AIN0").channel), metavar="CHANNEL",
                     help="current input, e.g. GO0_P")
    sub.add_argument("--dac", required=True, type=_arg(lambda t: sweeps.Voltage(t).channel), metavar="DAC",
                     help="the DAC output that drives it, e.g. AIN0")
    sub = leaf(group, "led", "step the stimulus LED through intensities (0 to 255)", cmd_sweep)
    for sub in group.choices.values():
        sub.set_defaults(needs_stdout=False)  # every point is in FILE; the rows on stdout are a copy
        sub.add_argument("values", type=_arg(sweeps.parse_values), metavar="VALUES",
                         help="START:STOP:STEP (stop included), or a list V1,V2,...")
        sub.add_argument("--measure", "-m", type=_arg(sweeps.parse_measure), action="append", required=True,
                         metavar="M", help=f"what to measure at each point (repeatable): {sweeps.MEASURE_FORMS}; "
                                           "durations as 1s, 0.5 or 250ms")
        sub.add_argument("-o", "--output", type=_arg(output_file_arg), required=True, metavar="FILE",
                         help="the sweep file to create (e.g. curve.arrows)")
        sub.add_argument("--settle", type=_arg(_settle_arg), default=0.0, metavar="S",
                         help="seconds to wait after setting each value, before measuring (default 0)")
        sub.add_argument("--plot", metavar="FILE.png", help="also draw the curve into this image")
        sub.add_argument("--overwrite", action="store_true", help="replace FILE if it exists")
        sub.add_argument("--meta", type=_metadata_arg, action="append", default=[], metavar="KEY=VALUE",
                         help="a note stored in the file's metadata (repeatable)")
        sub.add_argument("--no-compress", dest="compress", action="store_false",
                         help="write uncompressed batches (for readers without zstd)")
        sub.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                         help="show a progress bar on standard error (default: when it is a terminal)")
