"""`trelk list`: the boards attached and the virtual boards running."""
from __future__ import annotations

import argparse
import json
import sys

from ..discovery import BoardInfo, find_boards
from ._args import EXIT_OK
from ._args import Parser
from ._common import leaf
from ._streams import say


def _table(boards: list[BoardInfo]) -> None:
    """The boards as a table on stdout: rich's, whose plain form (no colours, every row on one line
    however long) is what a script that reads stdout gets."""
    from rich.console import Console
    from rich.table import Table

    terminal = sys.stdout.isatty()
    console = Console(file=sys.stdout, width=None if terminal else 1 << 16, markup=False, emoji=False,
                      highlight=False)
    table = Table(box=None, pad_edge=False, show_edge=False, header_style="bold" if terminal else None)
    for heading in ("DEVICE", "KIND", "USB ID", "USB SERIAL", "FIRMWARE", "SERIAL NUMBER", "STATE"):
        table.add_column(heading, no_wrap=not terminal)
    for b in boards:
        usb = f"{b.vendor_id:04x}:{b.product_id or 0:04x}" if b.vendor_id is not None else "-"
        firmware = ".".join(map(str, b.firmware)) if b.firmware else "-"
        serial = f"{b.serial_number} (0x{b.serial_number:X})" if b.serial_number is not None else "-"
        table.add_row(b.path, b.kind, usb, b.usb_serial or "-", firmware, serial, b.state)
    if terminal:
        console.print(table)
        return
    with console.capture() as captured:
        console.print(table)
    # The last column's padding is no part of the data.
    sys.stdout.write("".join(line.rstrip() + "\n" for line in captured.get().splitlines()))


def cmd_list(args: argparse.Namespace) -> int:
    boards = find_boards(probe=not args.no_probe)
    if args.json:
        print(json.dumps([b.as_dict() for b in boards], indent=2))
        return EXIT_OK
    if not boards:
        say("trelk: no boards found (a Teensy has USB vendor id 16c0; trelk-virtual-board starts a virtual one)")
        return EXIT_OK
    _table(boards)
    return EXIT_OK


def add(commands: "argparse._SubParsersAction[Parser]") -> None:
    sub = leaf(commands, "list", "list the boards attached and the virtual boards running", cmd_list,
               "List TRELK boards: USB devices with the Teensy vendor id (16c0) and running virtual boards. "
               "A free board is asked for its firmware version and serial number; a held one shows the pid "
               "that holds it.")
    sub.add_argument("--json", action="store_true", help="one JSON array instead of a table")
    sub.add_argument("--no-probe", action="store_true", help="do not ask free boards over the link")
