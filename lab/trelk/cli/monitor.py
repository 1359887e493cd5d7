"""`trelk monitor`: a live terminal view of the chip's output events."""
from __future__ import annotations

import argparse
import os
import sys

from ._args import _arg, refresh_arg
from ._args import Parser
from ._common import leaf, open_board
from ._streams import say


def _check_terminal() -> None:
    """The monitor draws on a terminal it reads keys from: refuse before anything starts otherwise."""
    import curses

    if not (sys.stdin is not None and sys.stdin.isatty() and sys.stdout.isatty()):
        raise ValueError("monitor needs a terminal for its input and output: run it in a terminal "
                         "(for a file of events use trelk record)")
    try:
        curses.setupterm(os.environ.get("TERM") or None, sys.stdout.fileno())
    except curses.error:
        raise ValueError(f"monitor cannot draw on terminal type {os.environ.get('TERM') or '(TERM is not set)'}: "
                         "set TERM, e.g. TERM=xterm-256color") from None


def cmd_monitor(args: argparse.Namespace) -> int:
    from .. import monitor
    _check_terminal()
    with open_board(args) as board:
        status = monitor.run(board, refresh=args.refresh)
        virtual = getattr(args, "virtual_board", None)
        if virtual is not None:
            # Every event the board made has been counted by now: the two figures match unless
            # events were lost on the way.
            say(f"trelk monitor: the virtual board sent {virtual.counters().events_sent} events")
    return status


def add(commands: "argparse._SubParsersAction[Parser]") -> None:
    sub = leaf(commands, "monitor", "a live view of the chip's output events (q quits)", cmd_monitor,
               "A live terminal view of the chip's output events: events per second per address, a rolling "
               "raster, totals and the stream's state. q or Ctrl-C quits.")
    sub.add_argument("--refresh", type=_arg(refresh_arg), default=0.2, metavar="S",
                     help="seconds between redraws, 0.01 to 0.25 (default 0.2)")
