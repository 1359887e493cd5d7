"""`trelk info`: the chosen board's device, USB ids, firmware version and serial number."""
from __future__ import annotations

import argparse
from typing import Optional

from .. import device as device_checks
from ..discovery import BoardInfo, find_boards
from ._args import EXIT_OK
from ._args import Parser
from ._common import leaf, open_board


def _find_info(path: str) -> Optional[BoardInfo]:
    key = device_checks.device_key(path)
    for info in find_boards(probe=False):
        if key is not None and device_checks.device_key(info.path) == key:
            return info
    return None


def cmd_info(args: argparse.Namespace) -> int:
    with open_board(args) as board:
        firmware = board.firmware_version()
        serial = board.serial_number()
        info = _find_info(board.path)
    print(f"device: {board.path}")
    if info is not None:
        print(f"kind: {info.kind}")
        if info.vendor_id is not None:
            print(f"usb: {info.vendor_id:04x}:{info.product_id or 0:04x} serial {info.usb_serial or '-'} "
                  f"({info.manufacturer or '?'} {info.product or '?'})")
    elif args.select_virtual:
        print("kind: virtual")
    print(f"firmware: {'.'.join(map(str, firmware))}")
    print(f"serial number: {serial} (0x{serial:X})")
    return EXIT_OK


def add(commands: "argparse._SubParsersAction[Parser]") -> None:
    leaf(commands, "info", "the chosen board's device, USB ids, firmware version and serial number", cmd_info)
