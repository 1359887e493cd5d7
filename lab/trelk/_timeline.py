"""A recording's events on the time line that NWB and neo use: seconds after the recording's start,
with the stretches the recording observed (its time line less its gaps)."""
from __future__ import annotations

import dataclasses
import datetime
from typing import Any, Mapping

import numpy as np
import numpy.typing as npt

from .events import TICK_S


@dataclasses.dataclass(frozen=True)
class Timeline:
    """``start``: the recording's start (UTC); ``times_s``: each event's time in seconds after it;
    ``addresses``: each event's address; ``stop_s``: the recording's end (for a file left by a
    crash, its last event); ``observed``: the (start, stop) stretches in seconds the recording
    covered, that is from 0 to ``stop_s`` less its gaps; ``tick_s``: the resolution of the times."""

    start: datetime.datetime
    times_s: npt.NDArray[np.float64]
    addresses: npt.NDArray[np.int64]
    stop_s: float
    observed: list[tuple[float, float]]
    tick_s: float

    def seconds_of_ticks(self, ticks: float) -> float:
        """A time in board ticks (the ``time`` column's) as seconds on this time line."""
        return float(ticks) * self.tick_s + self._offset

    _offset: float = 0.0


def parse_utc(text: str) -> datetime.datetime:
    """An ISO 8601 time as the recorder writes it ("...Z"), as an aware datetime in UTC."""
    value = datetime.datetime.fromisoformat(str(text).replace("Z", "+00:00"))
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return value.astimezone(datetime.timezone.utc)


def timeline(events: npt.NDArray[Any], meta: Mapping[str, Any]) -> Timeline:
    """The recording's events in seconds after its start (see Timeline)."""
    base = meta.get("time_base") or {}
    tick_s = float(base.get("tick_s", TICK_S))
    if "start_utc" not in meta or "utc_tick0" not in base:
        raise ValueError("the recording's metadata has no start time or time base: it cannot be put on a time line")
    start = parse_utc(meta["start_utc"])
    # Tick 0 is about when the board was opened, before the recording began.
    offset = float(base["utc_tick0"]) - start.timestamp()
    ticks = np.asarray(events["time"], dtype=np.float64)
    times = ticks * tick_s + offset
    summary = meta.get("summary") or {}
    stop = parse_utc(summary["end_utc"]).timestamp() - start.timestamp() if summary.get("end_utc") else 0.0
    if times.size:
        stop = max(stop, float(times.max()) + tick_s)
        earliest = float(times.min())
        if earliest < 0:
            # The host's estimate of tick 0 put an event a little before the start: the time line
            # begins at that event instead, so that no time is negative.
            start -= datetime.timedelta(seconds=-earliest)
            offset -= earliest
            times = times - earliest
            stop -= earliest
    observed: list[tuple[float, float]] = []
    at = 0.0
    for gap in sorted(meta.get("gaps") or [], key=lambda g: float(g["start_time"])):
        begin = min(max(float(gap["start_time"]) * tick_s + offset, at), stop)
        end = min(max(float(gap["end_time"]) * tick_s + offset, begin), stop)
        if begin > at:
            observed.append((at, begin))
        at = end
    if stop > at:
        observed.append((at, stop))
    addresses = np.asarray(events["address"], dtype=np.int64)
    return Timeline(start, times.astype(np.float64), addresses, float(stop), observed, tick_s, offset)
