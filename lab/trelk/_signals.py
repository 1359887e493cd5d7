"""Ending a long-running command cleanly on SIGINT or SIGTERM.

Raising KeyboardInterrupt from a signal handler can land between taking events off the queue and
using them, so the batch in hand is lost. Commands that must account for every event (a recording,
the monitor's totals) instead note the signal and end at their next check.
"""
from __future__ import annotations

import signal
import threading
from types import FrameType
from typing import Any, Optional


class SignalStop:
    """Turns SIGINT and SIGTERM into a request to stop (``received``), while the default handlers
    are in force and this is the main thread. A second signal acts as usual: the previous handlers
    come back and the signal is delivered again, or, with ``second`` given, that exception is
    raised (for code that must get to its clean-up, such as restoring a terminal)."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self, second: Optional[type[BaseException]] = None) -> None:
        self.received: Optional[int] = None
        self._second = second
        self._previous: dict[int, Any] = {}

    def _handle(self, signum: int, frame: Optional[FrameType]) -> None:
        if self.received is not None:
            self._restore()
            if self._second is not None:
                raise self._second()
            signal.raise_signal(signum)
            return
        self.received = signum

    def _restore(self) -> None:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        self._previous.clear()

    def __enter__(self) -> SignalStop:
        if threading.current_thread() is threading.main_thread():
            for signum in self.SIGNALS:
                current = signal.getsignal(signum)
                if current in (signal.SIG_DFL, signal.default_int_handler):
                    self._previous[signum] = current
                    signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        self._restore()
