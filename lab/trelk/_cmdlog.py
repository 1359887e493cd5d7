"""The commands a script sends through a Board while a recording runs: the recording's second
table, on the events' time line, so that spikes can be aligned to what caused them."""
from __future__ import annotations

import math
import threading
from typing import Any, Callable, Iterable, Optional, Sequence, TypedDict, Union

import numpy as np
import numpy.typing as npt

import pytrelk

from . import events


class CommandRecord(TypedDict):
    """One command sent through the Board during a recording (a row of ``commands``).

    ``host_s``: when it was sent, in seconds after the recording's start (host steady clock);
    ``time``: the same moment in ticks of the events' ``time`` column (the session's time line);
    ``duration_s``: how long the call took; ``command``: the Board method (``set_voltage``,
    ``send_chip_events``, ``reset``, ..., or ``mark`` for a note of the script's own);
    ``args``: its arguments by name (enumerations by name, chip events as their 32-bit words);
    ``result``: what it returned (None for nothing); ``error``: why it failed, else None."""

    host_s: float
    time: int
    duration_s: float
    command: str
    args: dict[str, Any]
    result: Any
    error: Optional[str]


def plain(value: Any) -> Any:
    """A value as JSON holds it: enumerations by name, chip events as their words, arrays as lists."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    if isinstance(value, pytrelk.VorixInputEvent):
        return int(value.event)
    if isinstance(value, np.ndarray):
        return [plain(v) for v in value.tolist()]
    if isinstance(value, np.generic):
        return plain(value.item())
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [plain(v) for v in value]
    name = getattr(value, "name", None)
    if isinstance(name, str):
        return name
    return str(value)


class CommandLog:
    """Collects command records from any thread; the recorder takes them with each batch it writes."""

    def __init__(self, trelk: pytrelk.Trelk, start_host_s: float) -> None:
        self._trelk = trelk
        self.start_host_s = start_host_s
        self._lock = threading.Lock()
        self._rows: list[CommandRecord] = []
        self.closed = False
        self.count = 0

    def tick_at(self, host_s: float) -> int:
        """A host steady time on the session's time line (the ticks of the events' ``time``)."""
        base = events.time_base(self._trelk)
        return int(math.floor(base["rate"] * (host_s - base["steady_tick0"]) / base["tick_s"]))

    def add(self, command: str, args: dict[str, Any], sent: float, done: float, result: Any = None,
            error: Optional[BaseException] = None) -> None:
        try:
            tick = self.tick_at(sent)
        except (RuntimeError, ValueError):  # the board object went away meanwhile
            tick = 0
        row: CommandRecord = {
            "host_s": round(sent - self.start_host_s, 6), "time": tick, "duration_s": round(done - sent, 6),
            "command": command, "args": plain(args), "result": plain(result),
            "error": None if error is None else f"{type(error).__name__}: {error}",
        }
        with self._lock:
            if self.closed:
                return
            self._rows.append(row)
            self.count += 1

    def take(self) -> list[CommandRecord]:
        with self._lock:
            rows, self._rows = self._rows, []
        return rows

    def close(self) -> None:
        with self._lock:
            self.closed = True


Commands = Sequence[CommandRecord]


def stimulus_times(commands: Union[Commands, Iterable[CommandRecord]], command: str = "send_chip_events", *,
                   events: Optional[Iterable[Union[int, pytrelk.VorixInputEvent]]] = None,
                   where: Optional[Callable[[CommandRecord], bool]] = None) -> npt.NDArray[np.int64]:
    """The times of the stimuli in a recording's command table, in ticks of the events' ``time``
    column, for aligning spikes to them: every ``command`` that succeeded (default: chip events
    sent), only those that sent one of ``events`` (words or VorixInputEvent) when given, and
    only those ``where`` accepts when given. Sorted."""
    wanted = None if events is None else {int(e.event) if isinstance(e, pytrelk.VorixInputEvent) else int(e)
                                          for e in events}
    times = []
    for row in commands:
        if row["command"] != command or row["error"] is not None:
            continue
        if wanted is not None:
            sent = row["args"].get("events") or []
            if not any(word in wanted for word in sent):
                continue
        if where is not None and not where(row):
            continue
        times.append(row["time"])
    return np.sort(np.asarray(times, dtype=np.int64))
