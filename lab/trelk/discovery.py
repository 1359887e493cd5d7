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
import logging
import os
import re
import stat
from typing import Any, Optional

from . import device
from .errors import BoardError

TEENSY_VENDOR_ID = 0x16C0
NO_ANSWER = (255, 255, 255)
log = logging.getLogger(__name__)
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


MAX_PUBLISHED_BYTES = 64 * 1024  # a board's file is a few hundred bytes
MAX_PATH_BYTES = 4096


def _private_directory(path: str) -> Optional[int]:
    """A descriptor on the boards directory when it and its parent are directories of ours that
    nobody else may write (as the publisher makes them), neither reached through a symbolic link
    in its last step; None when it is missing or cannot be trusted."""
    parent, name = os.path.split(os.path.normpath(path))
    try:
        trelk_fd = os.open(parent or "/", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if os.path.islink(parent) or not _trusted(trelk_fd):
            return None
        try:
            fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=trelk_fd)
        except OSError:
            return None
        if not _trusted(fd):
            os.close(fd)
            return None
        return fd
    finally:
        os.close(trelk_fd)


def _trusted(fd: int) -> bool:
    status = os.fstat(fd)
    return status.st_uid == os.geteuid() and status.st_mode & (stat.S_IWGRP | stat.S_IWOTH) == 0


def _published(directory_fd: int, name: str) -> Optional[dict[str, Any]]:
    """The content of a live board's file; None (and the file removed) when its board is gone.
    Only a regular file is read, without blocking and at most MAX_PUBLISHED_BYTES of it."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=directory_fd)
    except OSError:
        return None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode) or status.st_size > MAX_PUBLISHED_BYTES:
            return None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                return None
            # Held: the board runs. Read it while its publisher keeps it.
            return _parse(_read_at_most(fd, MAX_PUBLISHED_BYTES))
        # Nobody holds it: its board is gone. Remove it if the name still means this file.
        if os.path.samestat(status, os.lstat(name, dir_fd=directory_fd)):
            os.unlink(name, dir_fd=directory_fd)
        return None
    except OSError:
        return None
    finally:
        os.close(fd)


def _read_at_most(fd: int, limit: int) -> Optional[bytes]:
    """The file's bytes, or None when it holds more than `limit`."""
    chunks: list[bytes] = []
    size = 0
    while size <= limit:
        chunk = os.read(fd, limit + 1 - size)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        size += len(chunk)
    return None


def _is_int(value: Any, low: int, high: int) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and low <= value <= high


def _parse(data: Optional[bytes]) -> Optional[dict[str, Any]]:
    """The announcement when it is an object with the fields of one, of the right types."""
    if data is None:
        return None
    try:
        content = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        return None
    if not isinstance(content, dict):
        return None
    path = content.get("path")
    firmware = content.get("firmware")
    started = content.get("started_utc")
    if not (isinstance(path, str) and path.startswith("/") and "\0" not in path
            and len(path.encode("utf-8", "replace")) <= MAX_PATH_BYTES
            and _is_int(content.get("pid"), 1, 2**31 - 1)
            and _is_int(content.get("serial_number"), 0, 2**32 - 1)
            and isinstance(firmware, list) and len(firmware) == 3 and all(_is_int(v, 0, 255) for v in firmware)
            and (started is None or (isinstance(started, str) and len(started) <= 64))):
        return None
    return content


def virtual_boards(directory: Optional[str] = None) -> list[BoardInfo]:
    """Running virtual boards, from the files they publish."""
    directory_fd = _private_directory(directory or boards_directory())
    if directory_fd is None:
        return []
    found = []
    try:
        # <pid>-<n>.json; a board writes under a dot name first, and anything else is not ours.
        names = sorted((n for n in os.listdir(directory_fd) if _PUBLISHED_NAME.fullmatch(n)), key=_natural_key)
        for name in names:
            content = _published(directory_fd, name)
            if content is not None:
                major, minor, patch = content["firmware"]
                found.append(BoardInfo(
                    path=content["path"], kind="virtual", firmware=(major, minor, patch),
                    serial_number=content["serial_number"], owner_pid=content["pid"],
                    started_utc=content.get("started_utc")))
    except OSError as error:
        # The directory went away or became unreadable while it was listed: the boards found up
        # to then are reported, and why the rest are not.
        log.warning("listing the virtual boards in %s stopped: %s", directory or boards_directory(), error)
    finally:
        os.close(directory_fd)
    return found


def _probe_link(info: BoardInfo) -> None:
    """Firmware version and serial number over the link of a free device."""
    from .board import Board  # the board module finds boards with this one

    try:
        with Board(info.path) as board:
            firmware = board.trelk.get_firmware_version()
            if firmware == NO_ANSWER:
                info.error = "no answer from the board"
                return
            info.firmware = firmware
            info.serial_number = board.trelk.get_teensy_sn()
    except RuntimeError as error:  # BoardError included
        info.error = f"no answer from the board ({error})"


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
