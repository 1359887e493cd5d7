"""Errors of the lab layer.

ValueError means the caller asked for something the board cannot take, and nothing was sent.
BoardError means the device or the board failed: not found, not accessible, busy, closed.
"""
from __future__ import annotations

from typing import Optional

# How a script asks to wait longer for a busy device; the command line names its own option.
LOCK_TIMEOUT_ADVICE = "lock_timeout=SECONDS, or None to wait as long as it takes"


class BoardError(RuntimeError):
    """The device could not be found, opened or used."""


class BoardBusyError(BoardError):
    """Another process (or another object of this one) holds the device.

    path: the device; pids: the processes that hold it (empty when the kernel does not say);
    waited: the seconds waited before giving up, or None when this process holds it itself (no
    wait could end that).
    """

    def __init__(self, path: str, pids: list[int], message: str, waited: Optional[float] = None) -> None:
        super().__init__(message)
        self.path = path
        self.pids = pids
        self.waited = waited

    def advice(self, lock_timeout: str) -> str:
        """The message, with `lock_timeout` as the way to wait longer (the command line says
        "--lock-timeout S", a script "lock_timeout=")."""
        if self.waited is None:
            return str(self)
        from .device import busy_message
        return busy_message(self.path, self.pids, self.waited, lock_timeout)
