"""What every command shares: choosing and opening the board, and writing values."""
from __future__ import annotations

import argparse
import contextlib
import math
import sys
from typing import Any, Callable, Iterator, Optional, Sequence

import numpy as np

from ..board import Board
from ._args import DEFAULT_VIRTUAL_EVENT_RATE, Parser, _arg, rate_arg, serial_number_arg, timeout_arg
from ._streams import say

LOCK_TIMEOUT_ADVICE = "--lock-timeout S, or --lock-timeout inf to wait as long as it takes"


def add_selection(parser: argparse.ArgumentParser, suppress: bool, virtual: bool = True) -> None:
    """The options that choose a board; accepted before and after the subcommand (where a
    subcommand has a --virtual of its own, `virtual` leaves ours out)."""
    default: Any = argparse.SUPPRESS if suppress else None
    group = parser.add_argument_group("choosing the board (default: the one board attached)")
    choice = group.add_mutually_exclusive_group()
    choice.add_argument("-d", "--device", dest="select_device", default=default, metavar="DEVICE",
                        help="the board's serial device, e.g. /dev/ttyACM0")
    choice.add_argument("-s", "--serial", dest="select_serial", type=_arg(serial_number_arg), default=default,
                        metavar="N",
                        help="the board with this Teensy serial number (decimal or 0x hex)")
    if virtual:
        choice.add_argument("--virtual", dest="select_virtual", action="store_true",
                            default=argparse.SUPPRESS if suppress else False,
                            help="a fresh virtual board, started for this command")
    group.add_argument("--lock-timeout", type=_arg(timeout_arg), default=argparse.SUPPRESS if suppress else 0.0,
                       metavar="S", help="wait up to S seconds while another process holds the device (default 0)")
    group.add_argument("--virtual-event-rate", type=_arg(rate_arg), metavar="R",
                       default=argparse.SUPPRESS if suppress else DEFAULT_VIRTUAL_EVENT_RATE,
                       help="chip output events per second of --virtual (default %(default)s; "
                            "0: as fast as the link carries)" if not suppress else argparse.SUPPRESS)


def _tell_wait(message: str) -> None:
    say(f"trelk: {message}")


def _lock_timeout(args: argparse.Namespace) -> Optional[float]:
    return None if math.isinf(args.lock_timeout) else float(args.lock_timeout)


@contextlib.contextmanager
def open_board(args: argparse.Namespace, *, announce: bool = True) -> Iterator[Board]:
    """The board the options choose, closed at the end (a --virtual board stopped after it); every
    command opens its board here. announce: say on stderr where a --virtual board runs."""
    if args.select_virtual:
        import pytrelk_virtual  # type: ignore[import-not-found, unused-ignore]
        with pytrelk_virtual.VirtualBoard() as virtual:
            virtual.set_event_rate(args.virtual_event_rate)
            if announce:
                say(f"trelk: using a virtual board at {virtual.path}")
            board = Board(virtual.path)
            args.virtual_board = virtual
            try:
                yield board
            finally:
                board.close()
        return
    board = Board.open(args.select_device, serial_number=args.select_serial, lock_timeout=_lock_timeout(args),
                       on_wait=_tell_wait)
    try:
        yield board
    finally:
        board.close()


def _number(value: float) -> str:
    """A board value (a 32-bit float) in the fewest digits that give it back exactly."""
    return str(np.float32(value))


def _unit(channel: Any) -> str:
    return "V" if int(channel) < 16 else "A"


def _write_rows(header: Sequence[str], rows: Iterator[Sequence[float]]) -> None:
    out = sys.stdout
    out.write(",".join(header) + "\n")
    out.flush()
    for time_s, *values in rows:
        out.write(",".join([f"{time_s:.6f}", *(_number(v) for v in values)]) + "\n")
        out.flush()



Command = Callable[[argparse.Namespace], int]


def leaf(group: Any, name: str, help: str, run: Command, description: Optional[str] = None) -> Parser:
    """A subcommand that takes the options choosing a board after its name too, and runs `run`."""
    sub: Parser = group.add_parser(name, help=help, description=description or help)
    add_selection(sub, suppress=True)
    sub.set_defaults(run=run)
    return sub


def command_group(commands: "argparse._SubParsersAction[Parser]", name: str, help: str,
                  description: str) -> "argparse._SubParsersAction[Parser]":
    """A command whose subcommands (WHAT) say what it acts on: set voltage, read current, ..."""
    parser = commands.add_parser(name, help=help, description=description)
    return parser.add_subparsers(dest="what", metavar="WHAT", required=True)
