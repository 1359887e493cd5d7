"""Ending a command cleanly on SIGINT, SIGTERM or SIGHUP.

Raising KeyboardInterrupt from a signal handler can land between taking events off the queue and
using them, so the batch in hand is lost. Commands that must account for every event (a recording,
the monitor's totals) instead note the signal and end at their next check (`SignalStop`). Other
commands take SIGTERM and SIGHUP as Ctrl-C (`terminate`): what runs stops, the board is closed.
"""
from __future__ import annotations

import signal
import threading
from types import FrameType
from typing import Any, Optional


class Terminated(KeyboardInterrupt):
    """SIGTERM or SIGHUP, taken as Ctrl-C is: what runs stops, the board is closed, the terminal
    restored."""

    def __init__(self, signum: int = signal.SIGTERM) -> None:
        super().__init__()
        self.signum = signum


def terminate(signum: int, frame: Optional[FrameType]) -> None:
    """A handler for SIGTERM and SIGHUP that raises Terminated."""
    raise Terminated(signum)


def interruption(signum: int) -> KeyboardInterrupt:
    """The exception a signal stands for: KeyboardInterrupt for SIGINT, Terminated otherwise."""
    return KeyboardInterrupt() if signum == signal.SIGINT else Terminated(signum)


class SignalStop:
    """Turns SIGINT, SIGTERM and SIGHUP into a request to stop (``received``), while their handlers
    are the default ones (or `terminate`) and this is the main thread; a caller's own handlers stay.

    A second signal acts as before: the previous handlers come back and the signal is delivered
    again. With ``raise_on_second``, a signal whose previous action was to end the process raises
    `interruption(signum)` instead, for code that must get to its clean-up (restoring a terminal)."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    TAKEN_OVER = (signal.SIG_DFL, signal.default_int_handler, terminate)

    def __init__(self, raise_on_second: bool = False) -> None:
        self.received: Optional[int] = None
        self._raise_on_second = raise_on_second
        self._previous: dict[int, Any] = {}

    def _handle(self, signum: int, frame: Optional[FrameType]) -> None:
        if self.received is None:
            self.received = signum
            return
        previous = self._previous.get(signum)
        self._restore()
        if self._raise_on_second and previous == signal.SIG_DFL:
            raise interruption(signum)
        signal.raise_signal(signum)

    def _restore(self) -> None:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        self._previous.clear()

    def __enter__(self) -> SignalStop:
        if threading.current_thread() is threading.main_thread():
            for signum in self.SIGNALS:
                current = signal.getsignal(signum)
                if current in self.TAKEN_OVER:
                    self._previous[signum] = current
                    signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        self._restore()
