"""Events into time order with a bounded hold, for a recording: the chip reports some events late."""
from __future__ import annotations

from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from pytrelk import _lab

# The chip reports an event up to this many ticks after a later one (its addresses do not report in
# strict order), and the driver places such an event before the one reported ahead of it.
CHIP_REORDER_TICKS: int = _lab.CHIP_REORDER_TICKS
# Events are written in time order: an event is held until one at least this many ticks later has
# arrived, so that any event reported late still finds its place. Twice the chip's window, so that
# an event placed late behind one that was itself late is still covered.
REORDER_WINDOW_TICKS = 2 * CHIP_REORDER_TICKS


class _Reorder:
    """Puts events into time order with a bounded hold: an event leaves once an event at least
    ``window`` ticks later has come (or at the end), so an event that the chip reported late and
    the driver placed before earlier-reported ones still goes to the file in its place.

    Held events are kept as a list of sorted arrays, each one's first time at or after the
    previous one's last: events that come in order (nearly all) are appended as they are, and
    only the held events later than the earliest newcomer are merged with it."""

    def __init__(self, window: int) -> None:
        self.window = window
        self._held: list[npt.NDArray[Any]] = []
        self.held_count = 0
        self.newest: Optional[int] = None      # latest time seen
        self.released: Optional[int] = None    # latest time let out
        self.out_of_order = 0

    def push(self, batch: npt.NDArray[Any]) -> list[npt.NDArray[Any]]:
        """Takes a batch as it came from the driver; returns the events that may go to the file now,
        in time order, as a list of arrays."""
        if len(batch) == 0:
            return []
        times = batch["time"]
        ordered = len(batch) == 1 or not bool(np.any(times[1:] < times[:-1]))
        earliest = int(times[0]) if ordered else int(times.min())
        if self.released is not None and earliest < self.released:
            # Further back than the hold allows: it can only go behind what is already written.
            late = int(np.count_nonzero(times < self.released))
            self.out_of_order += late
            self.window = max(self.window, 2 * (self.released - earliest))
        if ordered and (not self._held or earliest >= int(self._held[-1]["time"][-1])):
            self._held.append(batch)
        else:
            # The held events that lie after the earliest newcomer are merged with the batch.
            tail: list[npt.NDArray[Any]] = []
            while self._held and int(self._held[-1]["time"][0]) > earliest:
                tail.insert(0, self._held.pop())
            if self._held:
                last = self._held[-1]
                cut = int(np.searchsorted(last["time"], earliest, side="right"))
                if cut < len(last):
                    tail.insert(0, last[cut:])
                    self._held[-1] = last[:cut]
            merged = np.concatenate([*tail, batch]) if tail else batch
            self._held.append(merged[np.argsort(merged["time"], kind="stable")])
        self.held_count += len(batch)
        newest = int(times[-1]) if ordered else int(times.max())
        self.newest = newest if self.newest is None else max(self.newest, newest)
        return self._release(self.newest - self.window)

    def finish(self) -> list[npt.NDArray[Any]]:
        """Every event still held, in order: nothing can come before them any more."""
        if not self._held:
            return []
        return self._release(int(self._held[-1]["time"][-1]))

    def _release(self, upto: int) -> list[npt.NDArray[Any]]:
        out: list[npt.NDArray[Any]] = []
        while self._held:
            chunk = self._held[0]
            if int(chunk["time"][-1]) <= upto:
                out.append(self._held.pop(0))
                continue
            cut = int(np.searchsorted(chunk["time"], upto, side="right"))
            if cut:
                out.append(chunk[:cut])
                self._held[0] = chunk[cut:]
            break
        if out:
            self.held_count -= sum(len(part) for part in out)
            last = int(out[-1]["time"][-1])
            self.released = last if self.released is None else max(self.released, last)
        return out
