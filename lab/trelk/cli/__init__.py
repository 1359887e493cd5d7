"""The ``trelk`` command: find, check and drive TRELK boards from the shell.

Data goes to stdout (CSV with a header line, or one value per line), messages to stderr, and
never to stdout: with stderr closed they are dropped. Exit status: 0 success, 1 a device or board
failure, 2 a usage error (nothing was sent to a board).

One module per command (list, info, set, read, reset, acquire, record, monitor, send, sweep, export), each
adding its parser and running it; what they share is in _streams, _args and _common.
"""
from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
from typing import Optional

from .._signals import Terminated, terminate
from ..errors import BoardBusyError, BoardError
from . import acquire, info, list as list_command, monitor, read, record, reset, send, set as set_command
from . import export, sweep
from ._args import EXIT_FAILURE, EXIT_OK, EXIT_USAGE, Parser
from ._common import LOCK_TIMEOUT_ADVICE, add_selection
from ._streams import discard, flush_standard_streams, keep_standard_streams, say

__all__ = ["build_parser", "main"]


def build_parser() -> Parser:
    parser = Parser(prog="trelk", description="Find, check and drive TRELK boards.",
                    epilog="Data goes to stdout, messages to stderr. Exit status: 0 ok, 1 device or board "
                           "failure, 2 usage error. `trelk COMMAND --help` for each command.")
    add_selection(parser, suppress=False)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for command in (list_command, info, set_command, read, reset, acquire, record, monitor, send, sweep, export):
        command.add(commands)
    return parser


def main(argv: Optional[list[str]] = None) -> int:
    keep_standard_streams()
    prog = "trelk"
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        prog = f"trelk {args.command}" + (f" {args.what}" if getattr(args, "what", None) else "")
        status = _run(args, prog)
    except SystemExit as leaving:  # --help, or a usage error argparse has told
        status = leaving.code if isinstance(leaving.code, int) else EXIT_OK if leaving.code is None else EXIT_FAILURE
    return flush_standard_streams(prog, status)


def _run(args: argparse.Namespace, prog: str) -> int:
    if sys.stdout is None:
        if getattr(args, "needs_stdout", True):
            say(f"{prog}: standard output is closed: give the command somewhere to write, e.g. > FILE")
            return EXIT_USAGE
        # Its data goes to a file: what it would show on standard output goes nowhere.
        sys.stdout = open(os.devnull, "w", encoding="utf-8")
    for signum in (signal.SIGTERM, signal.SIGHUP):
        # Taken as Ctrl-C: the board is closed, a virtual board stopped. record and monitor take
        # over while they stream, to end between two batches of events.
        if signal.getsignal(signum) == signal.SIG_DFL:
            signal.signal(signum, terminate)
    try:
        try:
            return int(args.run(args))
        finally:
            # The command is over, however it ended: from here the process only reports and exits.
            # A signal that comes now (a second one sent just after a first, a late Ctrl-C) would
            # raise where nothing catches it or, once the interpreter has put the default actions
            # back on its way out, kill the process outright; a shell then takes the command for
            # interrupted by the user and drops the rest of its command line. It changes nothing
            # any more, so it is ignored. (Not in another thread, whose signals are not ours.)
            if threading.current_thread() is threading.main_thread():
                for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                    signal.signal(signum, signal.SIG_IGN)
    except ValueError as error:
        say(f"{prog}: {error}")
        return EXIT_USAGE
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, with nothing left to flush.
        discard(sys.stdout.fileno())
        return EXIT_OK
    except BoardBusyError as error:
        say(f"{prog}: {error.advice(LOCK_TIMEOUT_ADVICE)}")
        return EXIT_FAILURE
    except (BoardError, RuntimeError, OSError) as error:
        say(f"{prog}: {error}")
        return EXIT_FAILURE
    except Terminated as stop:
        say(f"{prog}: {'hung up' if stop.signum == signal.SIGHUP else 'terminated'}")
        return 128 + stop.signum
    except KeyboardInterrupt:
        say(f"{prog}: interrupted")
        return 130


if __name__ == "__main__":
    sys.exit(main())
