"""`trelk record`: the chip's output events into a recording file (trelk.recording writes it).

The board is chosen once: with the options every command takes (before or after ``record``), or
with record's own DEVICE or --virtual; both at once is a usage error. It is opened as every
command opens its board, and recorded with trelk.Board.record, as a script would.
"""
from __future__ import annotations

import argparse
import math
import sys
import time
from typing import Any, Optional, Sequence, Union

import pytrelk

from .. import _recfile
from .._signals import SignalStop
from ..board import Board
from ..recording import (DEFAULT_REQUEST_CHUNK_S, MAX_REQUEST_S, RecordingStopped, RecordingSummary,
                         check_duration)
from ._args import EXIT_FAILURE, EXIT_OK, EXIT_USAGE, Parser, _arg, output_file_arg
from ._common import add_selection, open_board
from ._streams import say

PROG = "trelk record"


def _duration_arg(text: str) -> float:
    try:
        return check_duration(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def _chunk_arg(text: str) -> float:
    value = _duration_arg(text)
    if value > MAX_REQUEST_S:
        raise argparse.ArgumentTypeError(f"a request is at most {MAX_REQUEST_S} s, not {value!r}")
    return value


def _pulse_arg(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--pulse-every must be a number of seconds, not {text!r}") from None
    if not math.isfinite(value) or value < 0.001:
        raise argparse.ArgumentTypeError(f"--pulse-every must be at least 0.001 s, not {text!r}")
    return value


def _metadata_arg(text: str) -> tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, not {text!r}")
    return key, value


class _OwnDevice(argparse.Action):
    """Stores record's own choice of board and which option made it, to be told apart from a
    choice made with the options every command takes."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Union[str, Sequence[Any], None], option_string: Optional[str] = None) -> None:
        chosen: Union[str, Sequence[Any], bool, None] = True if option_string is not None else values  # --virtual
        setattr(namespace, self.dest, chosen)
        if chosen is not None:
            namespace.record_own_device = option_string or "DEVICE"


def add(commands: "argparse._SubParsersAction[Parser]") -> None:
    parser = commands.add_parser(
        "record", help="record the board's output events to a file",
        description="Record the board's output events for a time into an Arrow IPC stream file, written "
                    "as events arrive (readable even if the recording is killed). Ctrl-C ends it early "
                    "and keeps the file. Read it with trelk.recording.load_recording(FILE).")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("device", nargs="?", action=_OwnDevice,
                       help="serial device of the board, e.g. /dev/ttyACM0")
    where.add_argument("--virtual", nargs=0, action=_OwnDevice, default=False,
                       help="record from a virtual board started for the purpose")
    parser.add_argument("--duration", type=_duration_arg, required=True, metavar="S",
                        help="how long to record, in seconds")
    parser.add_argument("-o", "--output", type=_arg(output_file_arg), required=True, metavar="FILE",
                        help="the recording file to create (e.g. run1.arrows)")
    parser.add_argument("--overwrite", action="store_true", help="replace FILE if it exists")
    parser.add_argument("--meta", type=_metadata_arg, action="append", default=[], metavar="KEY=VALUE",
                        help="a note stored in the file's metadata (repeatable)")
    parser.add_argument("--chunk", type=_chunk_arg, default=DEFAULT_REQUEST_CHUNK_S, metavar="S",
                        help=f"longest single event request, at most {MAX_REQUEST_S} "
                             f"(default {DEFAULT_REQUEST_CHUNK_S:g})")
    parser.add_argument("--no-compress", dest="compress", action="store_false",
                        help="write uncompressed batches (larger files, for readers without zstd)")
    parser.add_argument("--pulse-every", type=_pulse_arg, default=None, metavar="S",
                        help="send a chip pulse event every S seconds while recording (the first S seconds "
                             "after the start); each goes into the file's command table")
    parser.add_argument("--snapshot", action="store_true",
                        help="read every voltage and current input once at the start, into the metadata")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="show a progress line on standard error (default: when it is a terminal)")
    add_selection(parser, suppress=True, virtual=False)
    parser.set_defaults(run=run, needs_stdout=False)  # the events go to FILE


def _choose_once(args: argparse.Namespace) -> None:
    """Folds record's own choice of board into the general options; ValueError when both chose."""
    general = [option for option, given in (("--device", args.select_device is not None),
                                            ("--serial", args.select_serial is not None),
                                            ("--virtual", args.select_virtual)) if given]
    own = getattr(args, "record_own_device", None)
    if general and own is not None:
        raise ValueError(f"the board is chosen twice ({general[0]} and record's own {own}): choose it once, "
                         "e.g. trelk -d /dev/ttyACM0 record ... or trelk record --virtual ...")
    if args.device is not None:
        args.select_device = args.device
    if args.virtual:
        args.select_virtual = True


def _gap_text(summary: RecordingSummary) -> str:
    """The gaps of a recording in a few words: "2 gaps in its time line (board restarted at 3.1 s
    for 10.2 s; ...)", in seconds after the recording's start."""
    gaps = summary.gaps
    parts = [f"{gap['reason']} at {gap['start_s']:.1f} s for {gap['end_s'] - gap['start_s']:.1f} s"
             for gap in gaps[:3]]
    more = "; ..." if len(gaps) > 3 else ""
    return f"{len(gaps)} gap{'s' if len(gaps) != 1 else ''} in its time line ({'; '.join(parts)}{more})"


def _os_message(err: OSError) -> str:
    return err.strerror if err.strerror and err.filename is None else str(err)


def _complain(message: str) -> int:
    say(f"{PROG}: {message}")
    return EXIT_FAILURE


def _record_with_pulses(board: Board, args: argparse.Namespace, metadata: dict[str, object]) -> RecordingSummary:
    """Records in the background and sends a pulse every --pulse-every seconds from this thread,
    on a fixed schedule from the start; Ctrl-C (or SIGTERM) ends both cleanly."""
    pulse = pytrelk.Vorix.generate_pulse_event()
    with SignalStop() as stop:
        rec = board.recording(args.output, seconds=args.duration, overwrite=args.overwrite,
                              request_chunk_s=args.chunk, metadata=metadata, compress=args.compress,
                              snapshot=args.snapshot)
        with rec:
            began = time.monotonic()
            due = began + args.pulse_every
            # The experiment's pace: waits in short slices, so that Ctrl-C is taken at once.
            while stop.received is None and not rec.wait(min(0.05, max(0.0, due - time.monotonic()))):
                if due - began <= args.duration and time.monotonic() >= due:
                    board.send_chip_events([pulse])
                    due += args.pulse_every
            summary = rec.stop("interrupted" if stop.received is not None else "completed")
    assert summary is not None
    return summary


def run(args: argparse.Namespace) -> int:
    """Runs ``trelk record``; returns the exit status (0 done, 1 failed, 2 usage)."""
    try:
        _choose_once(args)
    except ValueError as err:
        say(f"{PROG}: {err}")
        return EXIT_USAGE
    try:
        # Before the board is opened: a file that cannot be written costs nothing on the board.
        _recfile.check_destination(args.output, args.overwrite)
        metadata: dict[str, object] = {"virtual_board": True} if args.select_virtual else {}
        metadata.update(args.meta)
        with open_board(args, announce=False) as board:
            if args.pulse_every is None:
                summary = board.record(seconds=args.duration, path=args.output, overwrite=args.overwrite,
                                       request_chunk_s=args.chunk, metadata=metadata, progress=args.progress,
                                       compress=args.compress, snapshot=args.snapshot)
            else:
                metadata["pulse_every_s"] = args.pulse_every
                summary = _record_with_pulses(board, args, metadata)
    except _recfile.DestinationExistsError as err:
        return _complain(f"{err.path} already exists: choose another name, or add --overwrite")
    except RecordingStopped as err:
        return _complain(str(err))
    except OSError as err:
        return _complain(_os_message(err))
    except ValueError as err:
        return _complain(str(err))
    if summary.gaps:
        them = "them" if len(summary.gaps) > 1 else "it"
        say(f"{PROG}: {summary.path} has {_gap_text(summary)}; the events outside {them} are all there "
            f"(load_recording's meta['gaps'] lists {them})")
    if summary.stop_reason != "completed" and sys.stderr is not None and sys.stderr.isatty():
        say(f"{PROG}: stopped early; {summary.path} is complete up to there")
    return EXIT_OK
