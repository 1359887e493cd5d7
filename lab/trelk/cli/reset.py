"""`trelk reset soft|hard`: reset the chip, DACs and current sensors (hard: the Teensy too)."""
from __future__ import annotations

import argparse

from ..board import HARD_RESET_DELAY_S
from ._args import EXIT_FAILURE, EXIT_OK
from ._args import Parser
from ._common import leaf, open_board
from ._streams import counting_wait, say


def cmd_reset(args: argparse.Namespace) -> int:
    with open_board(args) as board:
        if args.kind == "hard":
            with counting_wait("trelk reset", f"waiting for {board.path} to restart (about {HARD_RESET_DELAY_S} s)"):
                status = board.reset(kind=args.kind)
        else:
            status = board.reset(kind=args.kind)
    print(status.name)
    if status.name != "Success":
        say(f"trelk reset: the {args.kind} reset of {board.path} ended in {status.name}")
        return EXIT_FAILURE
    return EXIT_OK


def add(commands: "argparse._SubParsersAction[Parser]") -> None:
    sub = leaf(commands, "reset", "reset the chip, DACs and current sensors", cmd_reset,
               "Reset the chip, DACs and current sensors; hard also restarts the Teensy (takes seconds). "
               "Prints the board's status.")
    sub.add_argument("kind", choices=["soft", "hard"], help="soft or hard")
