"""Choosing a board before it is opened: by device path, by serial number or as the only one, and
the checks of the options that choose it."""
from __future__ import annotations

import math
from typing import Iterable, Optional, Sequence

from .discovery import BoardInfo, find_boards
from .errors import BoardError

__all__ = ["MAX_SERIAL_NUMBER", "check_lock_timeout", "check_serial_number", "locate"]


def _listing(boards: Iterable[BoardInfo]) -> str:
    parts = []
    for info in boards:
        serial = f"serial number {info.serial_number}" if info.serial_number is not None else "serial number unknown"
        parts.append(f"{info.path} ({serial}, {info.state})")
    return "; ".join(parts)


MAX_SERIAL_NUMBER = 2**32 - 1


def check_serial_number(value: object) -> int:
    """A Teensy serial number: a whole number from 0 to 2**32 - 1."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"serial number {value!r} is not a whole number: give 0 to {MAX_SERIAL_NUMBER}")
    if not 0 <= value <= MAX_SERIAL_NUMBER:
        raise ValueError(f"serial number {value} is out of range: give 0 to {MAX_SERIAL_NUMBER}")
    return value


def check_lock_timeout(value: object) -> float:
    """Seconds to wait for a busy device: None (as long as it takes) or a number from 0 up."""
    if value is None:
        return math.inf
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"lock time-out {value!r} is not a number of seconds: give 0 or more, or None")
    seconds = float(value) if not isinstance(value, int) or abs(value) < 2**1000 else math.copysign(math.inf, value)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"lock time-out {value!r} s is out of range: give 0 or more seconds, or None")
    return seconds


def locate(device: Optional[str] = None, *, serial_number: Optional[int] = None,
           boards: Optional[Sequence[BoardInfo]] = None) -> str:
    """The device path of the board chosen as Board.open chooses it, without opening it."""
    if device is not None and serial_number is not None:
        raise ValueError("give a device or a serial number, not both")
    if device is not None:
        if not str(device):
            raise ValueError("the device path is empty: give the board's device, e.g. /dev/ttyACM0")
        return str(device)
    if serial_number is not None:
        check_serial_number(serial_number)
        found = list(boards) if boards is not None else find_boards(probe=True)
        matches = [b for b in found if b.serial_number == serial_number]
        if not matches:
            seen = f": found {_listing(found)}" if found else ": no boards found at all"
            raise BoardError(f"no board with serial number {serial_number} (0x{serial_number:X}){seen}")
        if len(matches) > 1:
            raise BoardError(f"several boards have serial number {serial_number}: {_listing(matches)}; "
                             "choose one by its device path")
        return matches[0].path
    found = list(boards) if boards is not None else find_boards(probe=False)
    if not found:
        raise BoardError("no TRELK board found: plug one in (a Teensy, USB vendor id 16c0) or start a "
                         "virtual board with trelk-virtual-board")
    if len(found) > 1:
        raise BoardError(f"found {len(found)} boards, choose one by device path or serial number: "
                         f"{_listing(found)}")
    return found[0].path
