"""Chip output events as NumPy arrays, with continuous time and the state of the stream.

A board streams the chip's output events while they are requested (``Trelk.request_events``). This
module takes them out of the board object's queue in bulk, as a structured array of
:data:`EVENT_DTYPE` records (16 bytes per event):

``time``
    the event's time in board ticks of 1.024 ms (:data:`TICK_S`), a 64-bit count that runs on
    across the 13-bit stamp's wrap (every 8.39 s), across quiet spells, across requests and across
    hard resets of the board. Tick 0 is about when the board was opened; :func:`time_base` gives its
    host time. :func:`event_seconds` turns times into seconds.
``address``
    the chip's output address, 0 to 7.
``timestamp``
    the 13-bit stamp as the board sent it (what ``pytrelk.VorixOutputEvent.timestamp`` holds).
``arrival_ms``
    when the event's packet reached the host: steady-clock milliseconds after
    ``time_base(trelk)["origin_steady"]`` (wraps after 49 days).

A script reads the events of one board with ``Trelk.read_events`` (a list of ``VorixOutputEvent``),
with the functions here, or with both, from as many threads as it likes: every take is whole, so each
event is handed out exactly once, to whichever reader takes it first. (A finaliser that reads events
while ``read_events`` builds its list on the same thread gets a RuntimeError instead of waiting for
itself.)

A stream ends with its last packet. If that never comes (lost on the line, or a board clock so far
off that it cannot be told which request it ends), the stream still ends, at the newest request's
bound: twice its duration plus 2 s after it was sent. Such requests count as ``expired`` in
:func:`stream_state`, apart from those that ``ended`` cleanly.

The queue holds at most a bounded number of events (:func:`set_queue_limit`); events that find it
full are dropped and counted (:func:`dropped_events`), never lost silently.
"""
from __future__ import annotations

from typing import Optional, TypedDict

import numpy as np
import numpy.typing as npt

import pytrelk
from pytrelk import _lab

__all__ = [
    "EVENT_DTYPE", "EventArray", "StreamState", "TimeBase",
    "TICK_S", "event_seconds", "read_event_array", "pending_events", "wait_stream_end",
    "stream_running", "stream_state", "dropped_events", "expired_requests", "set_queue_limit", "queue_limit",
    "time_base",
]

#: The record of one event; see the module's docstring for its fields.
EVENT_DTYPE: np.dtype[np.void] = np.dtype(_lab.EVENT_RECORD_FIELDS)
assert EVENT_DTYPE.itemsize == _lab.EVENT_RECORD_SIZE

#: An array of events (records of EVENT_DTYPE).
EventArray = npt.NDArray[np.void]


class StreamState(TypedDict):
    """The state of a board's event stream (see :func:`stream_state`)."""

    awaiting: bool
    requests: int
    ended: int
    abandoned: int
    expired: int
    dropped: int
    dropped_full: int
    dropped_memory: int
    received: int
    queued: int
    pending: int
    queue_limit: int
    last_packet_host_s: Optional[float]
    receiving: bool


class TimeBase(TypedDict):
    """The time base of event times (see :func:`time_base`)."""

    tick_s: float
    utc_tick0: float
    steady_tick0: float
    epoch: int
    rate: float
    clock_ppm: float
    origin_steady: float
    origin_utc: float
    placed: bool
    last_time: int


#: Seconds per tick of the ``time`` field (1.024 ms), as the driver counts them.
TICK_S: float = _lab.TICK_S


def event_seconds(events: EventArray, *, since_tick0: bool = True) -> npt.NDArray[np.float64]:
    """The events' times in seconds after tick 0 (or, with ``since_tick0=False``, after the first
    event of ``events``). Add ``time_base(trelk)["utc_tick0"]`` for POSIX time."""
    ticks = np.asarray(events["time"], dtype=np.int64)
    if not since_tick0 and ticks.size:
        ticks = ticks - ticks[0]
    return ticks.astype(np.float64) * TICK_S


def read_event_array(trelk: pytrelk.Trelk, max_events: Optional[int] = None) -> EventArray:
    """Takes the waiting events (at most ``max_events``) out of the queue, oldest first, as a new
    array of :data:`EVENT_DTYPE`. Returns an empty array when none wait; never waits itself.

    The events are written straight into the array's memory; events that arrive meanwhile stay for
    the next call."""
    if max_events is not None and max_events < 0:
        raise ValueError(f"max_events must be 0 or more, not {max_events}")
    count = int(_lab.pending_events(trelk))
    if max_events is not None:
        count = min(count, max_events)
    events = np.empty(count, dtype=EVENT_DTYPE)
    if count == 0:
        return events
    taken = int(_lab.take_events(trelk, events, count))
    # Fewer only when another reader took some in between.
    return events if taken == count else events[:taken].copy()


def pending_events(trelk: pytrelk.Trelk) -> int:
    """Number of events waiting in the queue."""
    return int(_lab.pending_events(trelk))


def wait_stream_end(trelk: pytrelk.Trelk, timeout: float) -> bool:
    """Waits until every requested stream has sent its last packet or expired at its bound (other
    Python threads run meanwhile). True then, or at once when nothing is streaming; False when
    ``timeout`` seconds passed first or the device was lost. The events stay in the queue;
    ``stream_state(trelk)["expired"]`` tells an expired stream from one that ended cleanly."""
    return bool(_lab.wait_stream_end(trelk, float(timeout)))


def stream_running(trelk: pytrelk.Trelk) -> bool:
    """True from ``request_events`` until the stream's last packet has arrived, and never after
    the newest request's bound (twice its duration plus 2 s after it was sent)."""
    return bool(_lab.stream_state(trelk)["awaiting"])


def stream_state(trelk: pytrelk.Trelk) -> StreamState:
    """Requests made, ``ended`` (their last packet came), ``abandoned`` (a board restart ended them)
    and ``expired`` (their last packet had not come by their bound), events received, queued,
    pending and dropped, the queue's limit and the steady time of the last packet (see
    ``pytrelk._lab.stream_state``)."""
    return _lab.stream_state(trelk)


def dropped_events(trelk: pytrelk.Trelk) -> int:
    """Events lost since the board object was created: the queue was full, or memory ran out."""
    return int(_lab.stream_state(trelk)["dropped"])


def expired_requests(trelk: pytrelk.Trelk) -> int:
    """Requests since the board object was created whose stream ended by its bound, with no last
    packet: it was lost, or the board's clock ran so far off that it could not be told which
    request it ended. Their events up to then are kept; the stream may have been cut short."""
    return int(_lab.stream_state(trelk)["expired"])


def set_queue_limit(trelk: pytrelk.Trelk, max_events: int) -> None:
    """At most ``max_events`` events wait in the queue; later ones are dropped and counted until
    some are read. The default is an eighth of the machine's memory (at most 4 GiB) in 16-byte
    events."""
    if max_events < 0:
        raise ValueError(f"max_events must be 0 or more, not {max_events}")
    _lab.set_queue_limit(trelk, int(max_events))


def queue_limit(trelk: pytrelk.Trelk) -> int:
    """The queue's current limit in events."""
    return int(_lab.stream_state(trelk)["queue_limit"])


def time_base(trelk: pytrelk.Trelk) -> TimeBase:
    """The time base of event times: ``tick_s``, ``steady_tick0`` and ``utc_tick0`` (host time of
    tick 0, on the steady clock of ``time.monotonic()`` and in POSIX seconds), ``epoch`` (board
    restarts seen), ``clock_ppm`` (the board clock's estimated rate error) and ``origin_steady``
    (what ``arrival_ms`` counts from)."""
    return _lab.time_base(trelk)
