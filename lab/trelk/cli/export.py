"""`trelk export nwb`: a recording into a file for other tools (trelk.nwb writes it)."""
from __future__ import annotations

import argparse
import pathlib

from ._args import EXIT_FAILURE, EXIT_OK, Parser, _arg, output_file_arg
from ._common import command_group
from ._streams import say

SUBJECT_ADVICE = "archives such as DANDI want a subject: --subject subject_id=... species=... sex=... age=..."


def _subject_arg(text: str) -> tuple[str, str]:
    from ..nwb import SUBJECT_FIELDS  # imports nothing beyond the package itself
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, not {text!r}")
    if key not in SUBJECT_FIELDS:
        raise argparse.ArgumentTypeError(f"unknown subject field {key!r}: give {', '.join(SUBJECT_FIELDS)}")
    return key, value


def cmd_export_nwb(args: argparse.Namespace) -> int:
    prog = "trelk export nwb"
    try:
        from .. import nwb
        nwb._pynwb()
    except ImportError as error:
        say(f"{prog}: {error}")
        return EXIT_FAILURE
    if args.output.exists() and not args.overwrite:
        say(f"{prog}: {args.output} already exists: choose another name, or add --overwrite")
        return EXIT_FAILURE
    path = nwb.export_nwb(args.recording, args.output, overwrite=args.overwrite, subject=dict(args.subject),
                          session_description=args.session_description, experimenter=args.experimenter,
                          lab=args.lab, institution=args.institution)
    if not args.subject:
        say(f"{prog}: {path} written without a subject; {SUBJECT_ADVICE}")
    return EXIT_OK


def add(commands: "argparse._SubParsersAction[Parser]") -> None:
    group = command_group(commands, "export", "a recording into a file for other tools: nwb",
                          "Write a recording in a format other tools read.")
    sub: Parser = group.add_parser(
        "nwb", help="a recording as an NWB file (needs pip install 'pytrelk[nwb]')",
        description="Write a recording as an NWB file: the spikes as the Units table (one unit per output "
                    "address), the commands sent during the recording as the 'stimuli' intervals, the board "
                    "and its settings as the device, the session's start as the recording's.")
    sub.set_defaults(run=cmd_export_nwb, needs_stdout=False)  # the file is all it writes
    sub.add_argument("recording", type=pathlib.Path, metavar="REC", help="the recording file (e.g. run1.arrows)")
    sub.add_argument("-o", "--output", type=_arg(output_file_arg), required=True, metavar="FILE.nwb",
                     help="the NWB file to write")
    sub.add_argument("--overwrite", action="store_true", help="replace FILE.nwb if it exists")
    sub.add_argument("--subject", type=_subject_arg, action="append", default=[], metavar="KEY=VALUE",
                     help="what the session was recorded from (repeatable): subject_id, species, sex, age (ISO "
                          "8601, e.g. P90D), description, genotype, strain, weight")
    sub.add_argument("--session-description", metavar="TEXT", help="what the session was (default: which board, "
                                                                    "how long)")
    sub.add_argument("--experimenter", action="append", default=[], metavar="NAME",
                     help="who ran the session, as 'Last, First' (repeatable)")
    sub.add_argument("--lab", metavar="TEXT", help="the lab")
    sub.add_argument("--institution", metavar="TEXT", help="the institution")
