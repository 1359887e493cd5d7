"""Finding boards: Teensy serial devices the kernel lists in sysfs, and running virtual boards.

A USB board is a ttyACM device whose USB device has the Teensy's vendor id (16c0). The kernel
publishes the ids and strings in sysfs, so nothing has to be opened to list them (and no udev
daemon is needed). A board nobody holds is then asked for its firmware version and serial
number over the link; a board another process holds is reported with that process's pid,
without waiting for it.

A running virtual board publishes itself as a JSON file in the boards directory
($XDG_RUNTIME_DIR/trelk/boards when that is set and usable, else /tmp/trelk-<uid>/boards) and
holds a flock on that file while it runs. A file whose flock can be taken is left over from a
board that is gone: it is removed. Virtual boards are described from their files and never
probed over the link.
"""
from __future__ import annotations

import dataclasses
import errno
import fcntl
import json
import os
import re
import stat
from typing import Any, Optional

import pytrelk

from . import device
from .errors import BoardError

TEENSY_VENDOR_ID = 0x16C0
NO_ANSWER = (255, 255, 255)
_PUBLISHED_NAME = re.compile(r"[0-9]+-[0-9]+\.json")


@dataclasses.dataclass
class BoardInfo:
    """One board found: where it is, what it is, and whether it is free."""

    path: str
    kind: str  # "usb" or "virtual"
    vendor_id: Optional[int] = None
    product_id: Optional[int] = None
    usb_serial: Optional[str] = None
    manufacturer: Optional[str] = None
    product: Optional[str] = None
    firmware: Optional[tuple[int, int, int]] = None
    serial_number: Optional[int] = None
    held_by: list[int] = dataclasses.field(default_factory=list)
    error: Optional[str] = None
    # Virtual boards: the process that runs the board, and when it started (UTC, ISO 8601).
    owner_pid: Optional[int] = None
    started_utc: Optional[str] = None

    # "free", "held by pid N (name)", or what went wrong, as it was when the board was looked at.
    state: str = "not checked"

    def as_dict(self) -> dict[str, Any]:
        result = dataclasses.asdict(self)
        result["firmware"] = list(self.firmware) if self.firmware else None
        return result


def boards_directory() -> str:
    """Where running virtual boards publish themselves: under $XDG_RUNTIME_DIR when that is an
    absolute path to a directory of ours that nobody else may enter, else under /tmp."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if os.path.isabs(runtime):
        try:
            status = os.stat(runtime)
        except OSError:
            status = None
        if (status is not None and stat.S_ISDIR(status.st_mode) and status.st_uid == os.geteuid()
                and status.st_mode & 0o077 == 0):
            return os.path.join(runtime, "trelk", "boards")
    return os.path.join("/tmp", f"trelk-{os.geteuid()}", "boards")


def _natural_key(name: str) -> list[Any]:
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", name)]


def _read_attribute(directory: str, name: str) -> Optional[str]:
    try:
        with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as file:
            return file.read().strip()
    except OSError:
        return None


def _hex_attribute(directory: str, name: str) -> Optional[int]:
    text = _read_attribute(directory, name)
    try:
        return int(text, 16) if text else None
    except ValueError:
        return None


def usb_boards(sysfs_root: str = "/sys", dev_root: str = "/dev") -> list[BoardInfo]:
    """Teensy serial devices listed by sysfs, without opening them."""
    tty_class = os.path.join(sysfs_root, "class", "tty")
    try:
        names = [n for n in os.listdir(tty_class) if n.startswith("ttyACM")]
    except OSError:
        return []
    found = []
    for name in sorted(names, key=_natural_key):
        interface = os.path.join(tty_class, name, "device")
        if not os.path.exists(interface):
            continue
        # The tty's device is the USB interface; the USB device with the ids is its parent.
        usb_device = os.path.dirname(os.path.realpath(interface))
        vendor = _hex_attribute(usb_device, "idVendor")
        if vendor != TEENSY_VENDOR_ID:
            continue
        found.append(BoardInfo(
            path=os.path.join(dev_root, name), kind="usb", vendor_id=vendor,
            product_id=_hex_attribute(usb_device, "idProduct"), usb_serial=_read_attribute(usb_device, "serial"),
            manufacturer=_read_attribute(usb_device, "manufacturer"),
            product=_read_attribute(usb_device, "product")))
    return found


def _published(path: str) -> Optional[dict[str, Any]]:
    """The content of a live board's file; None (and the file removed) when its board is gone."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                return None
            # Held: the board runs. Read it while its publisher keeps it.
            with os.fdopen(os.dup(fd), encoding="utf-8") as file:
                try:
                    content = json.load(file)
                except ValueError:
                    return None
            return content if isinstance(content, dict) else None
        # Nobody holds it: its board is gone. Remove it if the name still means this file.
        try:
            if os.path.samestat(os.fstat(fd), os.lstat(path)):
                os.unlink(path)
        except OSError:
            pass
        return None
    finally:
        os.close(fd)


def _version(value: Any) -> Optional[tuple[int, int, int]]:
    if isinstance(value, list) and len(value) == 3 and all(isinstance(v, int) for v in value):
        return (value[0], value[1], value[2])
    return None


def virtual_boards(directory: Optional[str] = None) -> list[BoardInfo]:
    """Running virtual boards, from the files they publish."""
    directory = directory or boards_directory()
    try:
        # <pid>-<n>.json; a board writes under a dot name first, and anything else is not ours.
        names = sorted((n for n in os.listdir(directory) if _PUBLISHED_NAME.fullmatch(n)), key=_natural_key)
    except OSError:
        return []
    found = []
    for name in names:
        content = _published(os.path.join(directory, name))
        if content is None or not isinstance(content.get("path"), str):
            continue
        firmware = content.get("firmware")
        serial_number = content.get("serial_number")
        owner = content.get("pid")
        found.append(BoardInfo(
            path=content["path"], kind="virtual",
            firmware=_version(firmware),
            serial_number=serial_number if isinstance(serial_number, int) else None,
            owner_pid=owner if isinstance(owner, int) else None,
            started_utc=content.get("started_utc") if isinstance(content.get("started_utc"), str) else None))
    return found


def _probe_link(info: BoardInfo) -> None:
    """Firmware version and serial number over the link of a free device."""
    trelk = pytrelk.Trelk()
    try:
        trelk.open(info.path)
        firmware = trelk.get_firmware_version()
        if firmware == NO_ANSWER:
            info.error = "no answer from the board"
            return
        info.firmware = firmware
        info.serial_number = trelk.get_teensy_sn()
    except RuntimeError as error:
        info.error = f"no answer from the board ({error})"
    finally:
        del trelk  # releases the device


def _check_state(info: BoardInfo, probe: bool) -> None:
    try:
        free = device.is_free(info.path)
    except BoardError as error:
        info.error = info.state = str(error)
        return
    if not free:
        info.held_by = device.lock_holders(info.path)
        info.state = "held by " + device.describe_holder(info.held_by)
        return
    info.state = "free"
    if probe and info.kind == "usb":
        _probe_link(info)
        if info.error:
            info.state = info.error


def find_boards(*, probe: bool = True, sysfs_root: str = "/sys", dev_root: str = "/dev",
                published_directory: Optional[str] = None) -> list[BoardInfo]:
    """Every board attached or running: USB boards first, in device order, then virtual boards.

    probe: ask each free USB board for its firmware version and serial number. Held boards are
    never waited for: `held_by` gives the pids of their holders.
    """
    boards = usb_boards(sysfs_root, dev_root)
    seen = {device.device_key(b.path) for b in boards} - {None}
    for board in virtual_boards(published_directory):
        key = device.device_key(board.path)
        if key is not None and key in seen:
            continue
        seen.add(key)
        boards.append(board)
    for board in boards:
        _check_state(board, probe)
    return boards
