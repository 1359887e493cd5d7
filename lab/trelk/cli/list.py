"""`trelk list`: the boards attached and the virtual boards running."""
from __future__ import annotations

import argparse
import json

from ..discovery import find_boards
from ._args import EXIT_OK
from ._args import Parser
from ._common import leaf
from ._streams import say


def cmd_list(args: argparse.Namespace) -> int:
    boards = find_boards(probe=not args.no_probe)
    if args.json:
        print(json.dumps([b.as_dict() for b in boards], indent=2))
        return EXIT_OK
    if not boards:
        say("trelk: no boards found (a Teensy has USB vendor id 16c0; trelk-virtual-board starts a virtual one)")
        return EXIT_OK
    rows = [("DEVICE", "KIND", "USB ID", "USB SERIAL", "FIRMWARE", "SERIAL NUMBER", "STATE")]
    for b in boards:
        usb = f"{b.vendor_id:04x}:{b.product_id or 0:04x}" if b.vendor_id is not None else "-"
        firmware = ".".join(map(str, b.firmware)) if b.firmware else "-"
        serial = f"{b.serial_number} (0x{b.serial_number:X})" if b.serial_number is not None else "-"
        rows.append((b.path, b.kind, usb, b.usb_serial or "-", firmware, serial, b.state))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)) + "  " + r[-1])
    return EXIT_OK


def add(commands: "argparse._SubParsersAction[Parser]") -> None:
    sub = leaf(commands, "list", "list the boards attached and the virtual boards running", cmd_list,
               "List TRELK boards: USB devices with the Teensy vendor id (16c0) and running virtual boards. "
               "A free board is asked for its firmware version and serial number; a held one shows the pid "
               "that holds it.")
    sub.add_argument("--json", action="store_true", help="one JSON array instead of a table")
    sub.add_argument("--no-probe", action="store_true", help="do not ask free boards over the link")
