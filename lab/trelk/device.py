"""The board's serial device before pytrelk opens it: is it there, is it a terminal, may we open
it, and who holds it.

pytrelk takes an exclusive flock on the device and, when another process holds it, waits for as
long as that takes. Here the same lock is probed without waiting (on a separate descriptor,
opened without becoming the controlling terminal and without blocking on the line), so that a
caller can be told who holds the device and can give up after a time-out.
"""
from __future__ import annotations

import errno
import fcntl
import os
import stat
import time
from typing import Callable, Optional

from pytrelk import _lab

from .errors import LOCK_TIMEOUT_ADVICE, BoardBusyError, BoardError

PERMISSION_HINT = ("add your user to the dialout group (sudo usermod -aG dialout $USER, then log in again) "
                   "or install the udev rule shown in the README")


def _open_probe(path: str) -> int:
    """A descriptor on the device for probing; BoardError with what to do when that fails."""
    try:
        status = os.stat(path)
    except FileNotFoundError:
        raise BoardError(f"{path}: no such device: is the board plugged in? (`trelk list` shows the boards "
                         "found)") from None
    except PermissionError:
        raise BoardError(f"{path}: permission denied on the way to the device: {PERMISSION_HINT}") from None
    except OSError as error:
        raise BoardError(f"{path}: {error.strerror}") from None
    if not stat.S_ISCHR(status.st_mode):
        raise BoardError(f"{path} is not a serial device (not a character device): give the board's device, "
                         "e.g. /dev/ttyACM0")
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except PermissionError:
        raise BoardError(f"{path}: permission denied: {PERMISSION_HINT}") from None
    except OSError as error:
        raise BoardError(f"{path}: cannot open: {error.strerror}") from None
    if not os.isatty(fd):
        os.close(fd)
        raise BoardError(f"{path} is not a serial device (not a terminal): give the board's device, "
                         "e.g. /dev/ttyACM0")
    return fd


def check_device(path: str) -> None:
    """Raises BoardError unless `path` is a terminal device this process may open."""
    os.close(_open_probe(path))


def lock_holders(path: str) -> list[int]:
    """Pids holding a flock on the file `path` names (waiters not included), as the kernel's lock
    table lists them (read by the driver's own parser)."""
    pid = _lab.flock_holder_pid(path)
    return [] if pid is None else [pid]


def process_name(pid: int) -> str:
    """The command name of a process, or "" when it cannot be read."""
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as file:
            return file.read().strip()
    except OSError:
        return ""


def describe_holder(pids: list[int]) -> str:
    """ "pid 1234 (python3)", or "another process" when the kernel does not say."""
    if not pids:
        return "another process"
    parts = []
    for pid in pids:
        name = process_name(pid)
        parts.append(f"pid {pid} ({name})" if name else f"pid {pid}")
    return ", ".join(parts)


def busy_message(path: str, pids: list[int], waited: float, lock_timeout: str = LOCK_TIMEOUT_ADVICE) -> str:
    """Who holds the device, and how to wait longer for it (`lock_timeout`: the option that says so
    where the caller is, a script's keyword or the command line's option)."""
    after = f" after waiting {waited:g} s" if waited > 0 else ""
    return (f"{path} is held by {describe_holder(pids)}{after}: close that program, or wait longer for it "
            f"({lock_timeout})")


def is_free(path: str) -> bool:
    """True when nobody holds the device's lock (the device must pass check_device)."""
    fd = _open_probe(path)
    try:
        return _try_lock(fd)
    finally:
        os.close(fd)


def _try_lock(fd: int) -> bool:
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return False
        raise
    fcntl.flock(fd, fcntl.LOCK_UN)
    return True


def wait_until_free(path: str, timeout: float, notify: Callable[[str], None],
                    poll_interval: float = 0.05) -> None:
    """Returns once nobody holds the device, or raises.

    While another process holds it, `notify` is called once with "waiting for <path>: held by
    pid N"; after `timeout` seconds BoardBusyError says who still holds it (and, as a script
    would, how to wait longer: BoardBusyError.advice words it for another interface). A device
    held by this very process fails at once: waiting for ourselves would never end.
    """
    deadline = time.monotonic() + max(0.0, timeout)
    told = False
    fd = _open_probe(path)
    try:
        while not _try_lock(fd):
            holders = lock_holders(path)
            if os.getpid() in holders:
                raise BoardBusyError(path, holders,
                                     f"{path} is already open in this process (pid {os.getpid()}): close the "
                                     "other Board or Trelk on it first")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise BoardBusyError(path, holders, busy_message(path, holders, timeout), waited=timeout)
            if not told:
                notify(f"waiting for {path}: held by {describe_holder(holders)}")
                told = True
            # The kernel offers no wake-up for another process's flock release short of waiting
            # in flock itself, which could not be given up; look again shortly.
            time.sleep(min(poll_interval, remaining))
    finally:
        os.close(fd)


def device_key(path: str) -> Optional[int]:
    """The device number behind a path (through symbolic links), to tell two names of one device."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_rdev if stat.S_ISCHR(status.st_mode) else None
