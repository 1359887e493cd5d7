"""Errors of the lab layer.

ValueError means the caller asked for something the board cannot take, and nothing was sent.
BoardError means the device or the board failed: not found, not accessible, busy, closed.
"""
from __future__ import annotations


class BoardError(RuntimeError):
    """The device could not be found, opened or used."""


class BoardBusyError(BoardError):
    """Another process (or another object of this one) holds the device."""

    def __init__(self, path: str, pids: list[int], message: str) -> None:
        super().__init__(message)
        self.path = path
        self.pids = pids
