"""Recording a board's output events to disk, as they arrive, in a file that outlives a crash.

    summary = trelk.recording.record(t, 600.0, "run1.arrows")      # ten minutes
    events, meta = trelk.recording.load_recording("run1.arrows")

A recording is an Apache Arrow IPC stream (docs/recording.md says why and how to read it from
other tools). Events are written in time order, in batches at least twice a second, so memory
stays bounded however long the recording runs, and a writer that is killed leaves a file holding
everything up to its last batch. The file's metadata names the board, the versions, the start
time, the settings in force, the gaps in its time line (a board restart, a stream that ended
without its last packet: the recording asks again and goes on) and, once the recording ends, a
closing summary; a file without that summary was left by a crash, and ``load_recording`` reports
``ended_cleanly`` False, as it does for a recording with gaps.
"""
from __future__ import annotations

import argparse
import dataclasses
import datetime
import json
import math
import os
import pathlib
import socket
import sys
import time
from typing import Any, Optional, TextIO, Union

import numpy as np
import numpy.typing as npt

import pytrelk

from . import _recfile, events
from .conversions import CURRENT_INPUTS
from ._signals import SignalStop

__all__ = ["RecordingSummary", "RecordingStopped", "record", "load_recording",
           "add_record_command", "run_record_command"]

PathLike = Union[str, "os.PathLike[str]"]

# How often what has arrived goes to disk: a killed recording loses at most this much.
FLUSH_INTERVAL_S = 0.5
# How often the board's queue is drained between flushes, so it never grows large.
DRAIN_INTERVAL_S = 0.1
# A batch is written early when this many events are waiting (8 MiB of records), whatever the time.
MAX_BATCH_EVENTS = 1 << 19
# The longest stream one request asks for (the protocol counts milliseconds in 16 bits).
MAX_REQUEST_S = 65.535
DEFAULT_REQUEST_CHUNK_S = 60.0
# Events per second of a virtual board started for a recording, unless the command says otherwise.
DEFAULT_VIRTUAL_EVENT_RATE = 1000.0
# How long a stream's last packet is awaited once the stream should have ended (on a board clock
# up to STREAM_CLOCK_ALLOWANCE slow): it is normally a few milliseconds behind. Past this the stream
# is taken as ended without it (lost or damaged on the line), the gap is marked and the rest of the
# recording's time is asked for again. A last packet that comes earlier than the stream could end
# on a board clock up to STREAM_CLOCK_ALLOWANCE fast is not this stream's. The allowance is far
# wider than any crystal's error: a narrower one took every stream of a board clock 2 % fast for
# one that lost its last packet, and marked a gap where nothing was missing.
STREAM_END_GRACE_S = 2.0
STREAM_CLOCK_ALLOWANCE = 0.02
# The chip reports an event up to this many ticks after a later one (its addresses do not report in
# strict order), and the driver places such an event before the one reported ahead of it.
CHIP_REORDER_TICKS = 256
# Events are written in time order: an event is held until one at least this many ticks later has
# arrived, so that any event reported late still finds its place. Twice the chip's window, so that
# an event placed late behind one that was itself late is still covered.
REORDER_WINDOW_TICKS = 2 * CHIP_REORDER_TICKS
# The longest recording one call makes: a week. Longer runs are split into several files.
MAX_DURATION_S = 7 * 24 * 3600.0


@dataclasses.dataclass(frozen=True)
class RecordingSummary:
    """What a finished recording holds."""

    path: pathlib.Path
    events: int
    """Events written to the file."""
    dropped: int
    """Events the driver had to drop during the recording (its queue was full)."""
    requested_s: float
    elapsed_s: float
    """Wall-clock time from the first request to the end of the last stream."""
    stop_reason: str
    """``"completed"``, or ``"interrupted"`` when a signal (Ctrl-C) ended it early."""
    file_bytes: int
    gaps: tuple[dict[str, Any], ...] = ()
    """Stretches of the time line the file does not cover (a board restart, a stream that ended
    without its last packet): ``start_time`` and ``end_time`` in ticks of the ``time`` column,
    ``reason`` and ``detail``. Events outside them are all there."""
    out_of_order: int = 0
    """Events that came later than the reordering could wait for, written behind a later event
    (0 unless the driver placed an event further back than the chip reports them)."""

    @property
    def ended_cleanly(self) -> bool:
        """The recording ran as asked (to its end, or until Ctrl-C) with no gap in its time line."""
        return self.stop_reason in ("completed", "interrupted") and not self.gaps


class RecordingStopped(RuntimeError):
    """The recording could not go on (disk full, board lost). The file holds everything written
    before the failure and stays readable; ``summary`` says how far it got."""

    def __init__(self, message: str, summary: RecordingSummary) -> None:
        super().__init__(message)
        self.summary = summary


def load_recording(path: PathLike) -> tuple[npt.NDArray[Any], dict[str, Any]]:
    """Reads a recording: a NumPy structured array of its events (fields as recorded: ``time``
    in board ticks, ``address``, ...) and a dict of its metadata.

    The metadata holds what the recorder wrote at the start (``board``, ``module_version``,
    ``start_utc``, ``requested_duration_s``, ``settings``, ``time_base``, ``user``, ...) and
    what the reader found: ``ended_cleanly`` (False for a file left by a crash, a full disk or a
    lost board, and for a recording with gaps), ``gaps`` (stretches of the time line the file does
    not cover), ``out_of_order`` and ``sorted_by`` (``"time"`` when the rows are in time order),
    ``event_count``, ``dropped``, ``summary`` (the closing record, or None) and ``damaged_tail``
    (the file was cut or damaged inside a batch, by something other than this recorder;
    everything before the damage is returned, and ``damage`` says where and why, else None).

    Raises ValueError, naming the file, when its start is damaged or it is not a recording."""
    return _recfile.read_recording(path)


def _check_duration(duration: Union[float, str], name: str = "duration") -> float:
    try:
        value = float(duration)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number of seconds, not {duration!r}") from None
    if not math.isfinite(value) or value <= 0:
        raise ValueError(f"{name} must be a positive, finite number of seconds, not {value!r}")
    if value < 0.001:
        raise ValueError(f"{name} must be at least 0.001 s (the board counts whole milliseconds), not {value!r}")
    if value > MAX_DURATION_S:
        raise ValueError(f"{name} must be at most {MAX_DURATION_S:.0f} s (one week), not {value!r}: record "
                         f"longer runs into several files")
    return value


def _request_seconds(milliseconds: int) -> float:
    """The duration to pass to request_events so that the board is asked for exactly this many
    milliseconds: the driver truncates its single-precision quotient, which makes 1.0 ask for
    999 ms, so the value is nudged into the middle of the millisecond."""
    if milliseconds >= 65535:
        return MAX_REQUEST_S
    return milliseconds / 1000.0 + 0.0004


def _jsonable(value: Any) -> Any:
    """Board enumerations by name, NumPy scalars as numbers; anything else as its text."""
    if isinstance(value, np.generic):
        return value.item()
    name = getattr(value, "name", None)
    if isinstance(name, str):
        return name
    if isinstance(value, (set, frozenset, tuple)):
        return list(value)
    return str(value)


def _board_settings(trelk: pytrelk.Trelk) -> dict[str, Any]:
    """What this Trelk object has set on the board, from its own record (no board traffic)."""
    # The same values, names and units as trelk.Board.settings, whichever way a recording is made.
    voltages = {name: trelk.get_set_voltage(channel) for name, channel in pytrelk.DacChannel.__members__.items()}
    currents = {name: trelk.get_set_current(pytrelk.AdcChannel.__members__[name]) for name in CURRENT_INPUTS}
    return {
        "voltages_V": voltages,
        "currents_A": currents,
        "led_intensity": trelk.get_led_intensity(),
        "bit_depth": int(trelk.get_bit_depth()),
        "voltage_waveform_V": trelk.get_voltage_waveform(),
    }


def _utc_now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")


class _Progress:
    """One line on a terminal, redrawn in place; nothing at all when switched off."""

    def __init__(self, enabled: bool, stream: TextIO) -> None:
        self.enabled = enabled
        self._stream = stream
        self._width = 0
        self._last_events = 0
        self._last_time = 0.0

    def show(self, elapsed: float, requested: float, events: int, dropped: int, gaps: int = 0,
             final: bool = False) -> None:
        if not self.enabled:
            return
        span = elapsed - self._last_time
        rate = (events - self._last_events) / span if span > 0 else 0.0
        if final:
            rate = events / elapsed if elapsed > 0 else 0.0
        self._last_events, self._last_time = events, elapsed
        line = (f"recording {elapsed:8.1f} / {requested:.1f} s  {events:>13,} events  "
                f"{rate:>11,.0f} events/s  {dropped:,} dropped" + (f"  {gaps} gaps" if gaps else ""))
        try:
            self._stream.write("\r" + line.ljust(self._width) + ("\n" if final else ""))
            self._stream.flush()
        except (OSError, ValueError):
            # The terminal went away (hung up, closed): the recording goes on without its line.
            self.enabled = False
            return
        self._width = len(line)


def record(trelk: pytrelk.Trelk, duration: float, path: PathLike, *, overwrite: bool = False,
           request_chunk_s: float = DEFAULT_REQUEST_CHUNK_S, metadata: Optional[dict[str, Any]] = None,
           settings: Optional[dict[str, Any]] = None, progress: Optional[bool] = None,
           compress: bool = True) -> RecordingSummary:
    """Records the board's output events for ``duration`` seconds into the file ``path``.

    The board is asked for events in consecutive requests of at most ``request_chunk_s`` (at
    most 65.535 s, the protocol's limit), each started once the previous stream has ended.
    Events go to disk at least every 0.5 s. ``metadata`` (JSON-able) is stored in the file
    under ``user``; ``settings`` adds to the board settings this object records (voltages,
    currents, LED, bit depth), e.g. the chip events sent. ``progress``: a line on standard
    error, redrawn in place; None shows it when standard error is a terminal. ``compress``:
    zstd-compressed batches (about 0.5 instead of 16 bytes per event).

    Checked before anything starts: the duration (0.001 s to one week, 604800 s), the file (not there
    unless ``overwrite``; its directory writable), the metadata. With ``overwrite``, an
    existing file is replaced only once the new one has been created.

    Events go to the file in time order (held up to ``REORDER_WINDOW_TICKS`` for ones the chip
    reports late). A board restart (hard reset) or a stream that ends without its last packet is
    marked as a gap in the file and in ``summary.gaps``, and the rest of the recording's time is
    asked for again; ``summary.ended_cleanly`` is then False, while ``stop_reason`` still says
    ``"completed"`` when the recording ran to its planned end.

    SIGINT (Ctrl-C) or SIGTERM ends the recording early and cleanly (``stop_reason``
    ``"interrupted"``); a second one acts as usual. A full disk or a lost board raises
    RecordingStopped, leaving a readable file of what came before.
    """
    requested = _check_duration(duration)
    chunk = _check_duration(request_chunk_s, "request_chunk_s")
    if chunk > MAX_REQUEST_S:
        raise ValueError(f"request_chunk_s must be at most {MAX_REQUEST_S} s (the longest request the board "
                         f"takes), not {chunk!r}")
    target = _recfile.check_destination(path, overwrite)
    try:
        user = json.loads(json.dumps(metadata or {}, default=_jsonable))
        extra_settings = json.loads(json.dumps(settings or {}, default=_jsonable))
    except (TypeError, ValueError) as err:
        raise ValueError(f"metadata and settings must be JSON-serialisable: {err}") from None
    if progress is None:
        progress = sys.stderr.isatty()
    if events.stream_running(trelk):
        raise RuntimeError(f"events are already being streamed from {trelk.get_device_name()}: wait for that "
                           f"request to end before recording")

    # Events from before the start would carry older times; they are not part of the recording.
    discarded = len(events.read_event_array(trelk))
    device = trelk.get_device_name()
    try:
        board = {"device": device, "serial_number": trelk.get_teensy_sn(),
                 "firmware_version": list(trelk.get_firmware_version())}
    except RuntimeError as err:
        raise RuntimeError(f"the board at {device} did not tell its serial number ({err}): check the board "
                           f"and its cable, then try again") from None
    header = {
        "board": board,
        "module_version": list(pytrelk.get_version()),
        "host": socket.gethostname(),
        "start_utc": _utc_now(),
        "requested_duration_s": requested,
        "request_chunk_s": chunk,
        "settings": {**_board_settings(trelk), **extra_settings},
        "time_base": json.loads(json.dumps(events.time_base(trelk), default=_jsonable)),
        "user": user,
        "discarded_before_start": discarded,
        # The events go to the file in time order (see _Reorder).
        "sorted_by": "time",
        "reorder_window_ticks": REORDER_WINDOW_TICKS,
    }
    writer = _recfile.RecordingWriter(target, events.EVENT_DTYPE, header, overwrite=overwrite,
                                      compress=compress)
    return _Recorder(trelk, writer, requested, chunk, _Progress(progress, sys.stderr)).run()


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


@dataclasses.dataclass
class _Stream:
    """One request and what the driver's counters said just before it went out."""

    sent: float             # host steady time it was sent
    ms: int
    before: dict[str, Any]  # stream_state
    stuck: int              # earlier requests given up on and perhaps still open in the driver
    ends_after: float       # host time before which its last packet cannot have come


GAP_BOARD_RESTARTED = "board restarted"
GAP_NO_LAST_PACKET = "no last packet"
_GAP_DETAIL = {
    GAP_BOARD_RESTARTED: "the board restarted (a hard reset) and its stream was lost; its settings are back "
                         "to their power-on state",
    GAP_NO_LAST_PACKET: "the stream ended without its last packet (lost or damaged on the line), so the "
                        "events of that packet are missing",
}


class _Recorder:
    def __init__(self, trelk: pytrelk.Trelk, writer: _recfile.RecordingWriter,
                 requested: float, chunk: float, progress: _Progress) -> None:
        self.trelk = trelk
        self.writer = writer
        self.requested = requested
        self.chunk_ms = int(round(chunk * 1000))
        self.progress = progress
        self.reorder = _Reorder(REORDER_WINDOW_TICKS)
        self.pending: list[npt.NDArray[Any]] = []
        self.pending_count = 0
        self.dropped_at_start = int(events.dropped_events(trelk))
        self.start = 0.0
        self.requests = 0
        self.stuck = 0
        self.gaps: list[dict[str, Any]] = []
        self.unwritten_gaps: list[dict[str, Any]] = []
        self.open_gap: Optional[dict[str, Any]] = None
        self.epoch = int(events.time_base(trelk)["epoch"])

    def dropped(self) -> int:
        return int(events.dropped_events(self.trelk)) - self.dropped_at_start

    def elapsed(self) -> float:
        return time.monotonic() - self.start if self.start else 0.0

    def drain(self) -> None:
        self._take(self.reorder.push(events.read_event_array(self.trelk)))

    def _take(self, parts: list[npt.NDArray[Any]]) -> None:
        for part in parts:
            self.pending.append(part)
            self.pending_count += len(part)

    def flush(self) -> None:
        if self.pending or self.unwritten_gaps:
            if not self.pending:
                batch = np.empty(0, dtype=events.EVENT_DTYPE)
            else:
                batch = self.pending[0] if len(self.pending) == 1 else np.concatenate(self.pending)
            self.pending.clear()
            self.pending_count = 0
            progress = {"events": self.writer.events + len(batch), "dropped": self.dropped(),
                        "elapsed_s": round(self.elapsed(), 6), "gaps": len(self.gaps),
                        "out_of_order": self.reorder.out_of_order}
            self.writer.write(batch, progress, gaps=self.unwritten_gaps)
            self.unwritten_gaps = []
        self.progress.show(self.elapsed(), self.requested, self.writer.events, self.dropped(), len(self.gaps))

    def summary(self, reason: str) -> RecordingSummary:
        return RecordingSummary(self.writer.path, self.writer.events, self.dropped(), self.requested,
                                self.elapsed(), reason, self.writer.size, tuple(self.gaps),
                                self.reorder.out_of_order)

    def run(self) -> RecordingSummary:
        reason = "completed"
        failure: Optional[BaseException] = None
        with SignalStop() as stop:
            try:
                self._stream(stop)
                if stop.received is not None:
                    reason = "interrupted"
            except OSError as err:  # the file: disk full, file too large, I/O error
                failure = err
                self._end_stream_quietly()
            except RuntimeError as err:  # the board: lost, refused, silent
                failure = err
                self._end_stream_quietly()
            except BaseException:
                self._end_stream_quietly()
                self.writer.abandon()
                raise
            # Still under the stop: a signal now must not cut the file's closing summary short.
            if failure is not None:
                return self._fail(failure)
            self.progress.show(self.elapsed(), self.requested, self.writer.events, self.dropped(), len(self.gaps),
                               final=True)
            result = self.summary(reason)
            self.writer.close(self._closing(result))
            return dataclasses.replace(result, file_bytes=self.writer.size)

    def _closing(self, result: RecordingSummary) -> dict[str, Any]:
        return {"ended_cleanly": result.ended_cleanly,
                "events": result.events, "dropped": result.dropped, "stop_reason": result.stop_reason,
                "end_utc": _utc_now(), "elapsed_s": round(result.elapsed_s, 6), "requests": self.requests,
                "gaps": list(result.gaps), "out_of_order": result.out_of_order}

    # ---- the session's time line, from host time

    def _tick_at(self, host_s: float) -> int:
        """The board's clock at a host steady time, on the session's time line (the ticks of the
        ``time`` column)."""
        base = events.time_base(self.trelk)
        return int(math.floor(base["rate"] * (host_s - base["steady_tick0"]) / base["tick_s"]))

    def _begin_gap(self, since_s: float, reason: str) -> None:
        """A gap from the stream's last packet that came after ``since_s`` (or from ``since_s``,
        when none came): the file vouches for the time line up to there."""
        last = events.stream_state(self.trelk)["last_packet_host_s"]
        since = last if last is not None and last > since_s else since_s
        start = self._tick_at(since)
        if self.reorder.newest is not None:
            start = max(start, self.reorder.newest)
        self.open_gap = {"start_time": start, "start_s": round(since - self.start, 3), "reason": reason,
                         "detail": _GAP_DETAIL[reason]}

    def _end_gap(self) -> None:
        if self.open_gap is None:
            return
        gap = self.open_gap
        self.open_gap = None
        now = time.monotonic()
        gap["end_time"] = max(gap["start_time"], self._tick_at(now))
        gap["end_s"] = max(gap["start_s"], round(now - self.start, 3))
        ordered = {key: gap[key] for key in ("start_time", "end_time", "start_s", "end_s", "reason", "detail")}
        self.gaps.append(ordered)
        self.unwritten_gaps.append(ordered)

    # ---- requests

    def _stream(self, stop: SignalStop) -> None:
        remaining_ms = int(round(self.requested * 1000))
        self.start = time.monotonic()
        self.last_flush = self.start
        while remaining_ms > 0 and stop.received is None:
            request_ms = min(remaining_ms, self.chunk_ms)
            remaining_ms -= request_ms
            stream = self._request(request_ms)
            lost = self._follow(stream, stop)
            if lost is not None:
                self._begin_gap(stream.sent, lost)
                # What this stream should still have covered is asked for again: the recording
                # keeps the end it was planned to have.
                unfinished = stream.sent + stream.ms / 1000.0 - time.monotonic()
                remaining_ms = max(0, remaining_ms + int(round(unfinished * 1000)))
        self._end_gap()
        self.drain()
        self._take(self.reorder.finish())
        self.flush()

    def _request(self, request_ms: int) -> _Stream:
        before = events.stream_state(self.trelk)
        epoch = int(events.time_base(self.trelk)["epoch"])
        if epoch != self.epoch and self.open_gap is None:
            # The board restarted after the last stream ended and before this one was asked for.
            self._begin_gap(self.start, GAP_BOARD_RESTARTED)
        self.epoch = epoch
        self._end_gap()
        sent = time.monotonic()
        self.trelk.request_events(_request_seconds(request_ms))
        self.requests += 1
        return _Stream(sent, request_ms, before, self.stuck,
                       sent + request_ms / 1000.0 * (1.0 - STREAM_CLOCK_ALLOWANCE) - 0.005)

    def _follow(self, stream: _Stream, stop: SignalStop) -> Optional[str]:
        """Drains and writes the stream's events until it ends. None when it ended with its last
        packet; otherwise why the rest of it is missing."""
        deadline = stream.sent + stream.ms / 1000.0 * (1.0 + STREAM_CLOCK_ALLOWANCE) + STREAM_END_GRACE_S
        stopping = False
        while True:
            ended = bool(events.wait_stream_end(self.trelk, DRAIN_INTERVAL_S))
            self.drain()
            now = time.monotonic()
            if now - self.last_flush >= FLUSH_INTERVAL_S or self.pending_count >= MAX_BATCH_EVENTS:
                self.flush()
                self.last_flush = now
            if ended:
                return self._judge(stream)
            if not events.stream_state(self.trelk)["receiving"]:
                raise RuntimeError(f"lost the board at {self.trelk.get_device_name()} (unplugged or reset?)")
            if stop.received is not None and not stopping:
                stopping = True
                if now < stream.ends_after:
                    # A request for no time moves the stream's end to now: its one last packet
                    # ends the stream and vouches for all of it.
                    self.trelk.request_events(0.0)
                    stream.ends_after = time.monotonic() - 0.005
                    deadline = min(deadline, now + STREAM_END_GRACE_S)
                # Otherwise the stream may have ended on the board already, and its last packet be
                # lost: a stream asked for now would send a last packet of its own, taken for the
                # lost one. Its end is at most a grace period away, so it is awaited as usual.
            if now > deadline:
                # Still open in the driver: the next stream's last packet, or the driver's own
                # bound on a stream's length, closes it.
                self.stuck += 1
                return GAP_NO_LAST_PACKET

    def _judge(self, stream: _Stream) -> Optional[str]:
        """Whether the stream that the driver has seen end ended with its own last packet."""
        state = events.stream_state(self.trelk)
        before = stream.before
        self.stuck = 0  # nothing is open any more
        epoch = int(events.time_base(self.trelk)["epoch"])
        if state["abandoned"] > before["abandoned"] or epoch != self.epoch:
            self.epoch = epoch
            return GAP_BOARD_RESTARTED
        # Requests the driver closed otherwise than by a last packet or a restart: beyond those given
        # up on earlier, this stream was one of them.
        closed_otherwise = state["requests"] - state["ended"] - state["abandoned"]
        closed_before = before["requests"] - before["ended"] - before["abandoned"] - stream.stuck
        if closed_otherwise - closed_before > stream.stuck or state["ended"] <= before["ended"]:
            return GAP_NO_LAST_PACKET
        last = state["last_packet_host_s"]
        if last is None or last < stream.ends_after:
            return GAP_NO_LAST_PACKET  # the last packet that came was sent before the stream could end
        return None

    def _end_stream_quietly(self) -> None:
        """After a failure, asks the board to stop streaming; the recording is over either way."""
        try:
            if events.stream_running(self.trelk):
                self.trelk.request_events(0.0)
                events.wait_stream_end(self.trelk, STREAM_END_GRACE_S)
            events.read_event_array(self.trelk)
        except (RuntimeError, ValueError):
            pass

    def _fail(self, failure: BaseException) -> RecordingSummary:
        try:
            self._end_gap()
            if not isinstance(failure, OSError):
                # The board went away: what it sent before still goes to the file.
                self.drain()
                self._take(self.reorder.finish())
                self.flush()
        except (OSError, RuntimeError, ValueError):
            pass  # the failure already reported says enough
        self.progress.show(self.elapsed(), self.requested, self.writer.events, self.dropped(), len(self.gaps),
                           final=True)
        result = self.summary(f"failed: {failure}")
        try:
            self.writer.close(self._closing(result))
        except OSError:
            self.writer.abandon()  # no room even for the summary: the file reads as a crash file
        what = "disk" if isinstance(failure, OSError) else "board"
        raise RecordingStopped(f"recording stopped ({what}): {failure}. {result.path} holds the "
                               f"{result.events} events recorded before", result) from failure


# --- the command line --------------------------------------------------------------------------

def _duration_arg(text: str) -> float:
    try:
        return _check_duration(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def _chunk_arg(text: str) -> float:
    value = _duration_arg(text)
    if value > MAX_REQUEST_S:
        raise argparse.ArgumentTypeError(f"a request is at most {MAX_REQUEST_S} s, not {value!r}")
    return value


def _metadata_arg(text: str) -> tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, not {text!r}")
    return key, value


class _OwnDevice(argparse.Action):
    """Stores record's own choice of board, and notes that it was made, so that it can be told
    apart from a choice made with the command's general options."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: Optional[str] = None) -> None:
        if option_string is not None:  # --virtual
            values = True
        setattr(namespace, self.dest, values)
        if values is not None:
            namespace.record_own_device = option_string or "DEVICE"


# The general options of the command that choose a board, as they reach the namespace.
_GENERAL_CHOICES = (("select_device", "-d/--device"), ("select_serial", "-s/--serial"),
                    ("select_virtual", "--virtual"))


def _conflicting_choice(args: argparse.Namespace) -> Optional[str]:
    own = getattr(args, "record_own_device", None)
    if own is None:
        return None
    for dest, option in _GENERAL_CHOICES:
        if getattr(args, dest, None) not in (None, False):
            return (f"the board is chosen twice: by {option} and by record's own {own}; give it once, "
                    f"with {option} alone")
    return None


def add_record_command(subparsers: Any) -> argparse.ArgumentParser:
    """Adds ``record`` to the ``trelk`` command's subcommands."""
    parser: argparse.ArgumentParser = subparsers.add_parser(
        "record", help="record the board's output events to a file",
        description="Record the board's output events for a time into an Arrow IPC stream file, written "
                    "as events arrive (readable even if the recording is killed). Ctrl-C ends it early "
                    "and keeps the file. Read it with trelk.recording.load_recording(FILE).")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("device", nargs="?", action=_OwnDevice,
                       help="serial device of the board, e.g. /dev/ttyACM0")
    where.add_argument("--virtual", nargs=0, action=_OwnDevice, default=False,
                       help="record from a virtual board started for the purpose")
    parser.add_argument("--duration", type=_duration_arg, required=True, metavar="S",
                        help="how long to record, in seconds")
    parser.add_argument("-o", "--output", type=pathlib.Path, required=True, metavar="FILE",
                        help="the recording file to create (e.g. run1.arrows)")
    parser.add_argument("--overwrite", action="store_true", help="replace FILE if it exists")
    parser.add_argument("--meta", type=_metadata_arg, action="append", default=[], metavar="KEY=VALUE",
                        help="a note stored in the file's metadata (repeatable)")
    parser.add_argument("--chunk", type=_chunk_arg, default=DEFAULT_REQUEST_CHUNK_S, metavar="S",
                        help=f"longest single event request, at most {MAX_REQUEST_S} (default {DEFAULT_REQUEST_CHUNK_S:g})")
    parser.add_argument("--no-compress", dest="compress", action="store_false",
                        help="write uncompressed batches (larger files, for readers without zstd)")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="show a progress line on standard error (default: when it is a terminal)")
    return parser


def _complain(message: str) -> int:
    print(f"trelk record: {message}", file=sys.stderr)
    return 1


_device_holder = _recfile.lock_holder


def _open_board(device: str) -> pytrelk.Trelk:
    if not os.path.exists(device):
        raise FileNotFoundError(f"{device} does not exist: is the board plugged in? (ls /dev/ttyACM*)")
    holder = _device_holder(device)
    if holder is not None:
        # Opening would wait for the other program to let go.
        raise RuntimeError(f"{device} is in use by process {holder}: stop that program, or record from another board")
    trelk = pytrelk.Trelk()
    try:
        trelk.open(device)
    except RuntimeError as err:
        raise RuntimeError(f"cannot open {device}: {err}") from None
    return trelk


def run_record_command(args: argparse.Namespace) -> int:
    """Runs ``trelk record``; returns the exit status (0 done, 1 failed, 2 usage)."""
    conflict = _conflicting_choice(args)
    if conflict is not None:
        print(f"trelk record: {conflict}", file=sys.stderr)
        return 2
    try:
        _recfile.check_destination(args.output, args.overwrite)
    except _recfile.DestinationExistsError as err:
        return _complain(f"{err.path} already exists: choose another name, or add --overwrite")
    except OSError as err:
        return _complain(err.strerror if err.strerror and err.filename is None else str(err))
    metadata = dict(args.meta)
    try:
        if args.virtual:
            return _record_virtual(args, metadata)
        if not args.device:
            return _complain("name the board's device (e.g. /dev/ttyACM0), or use --virtual")
        trelk = _open_board(args.device)
        return _record(trelk, args, metadata)
    except _recfile.DestinationExistsError as err:
        return _complain(f"{err.path} already exists: choose another name, or add --overwrite")
    except (OSError, ValueError, RuntimeError) as err:
        return _complain(err.strerror if isinstance(err, OSError) and err.strerror and err.filename is None
                         else str(err))


def _record_virtual(args: argparse.Namespace, metadata: dict[str, Any]) -> int:
    import pytrelk_virtual  # type: ignore[import-not-found, unused-ignore]

    with pytrelk_virtual.VirtualBoard() as board:
        rate = getattr(args, "virtual_event_rate", None)
        board.set_event_rate(DEFAULT_VIRTUAL_EVENT_RATE if rate is None else float(rate))
        trelk = pytrelk.Trelk()
        trelk.open(board.path)
        try:
            return _record(trelk, args, {"virtual_board": True, **metadata})
        finally:
            del trelk  # the device goes before the board does


def _gap_text(summary: RecordingSummary) -> str:
    """The gaps of a recording in a few words: "2 gaps in its time line (board restarted at 3.1 s
    for 10.2 s; ...)", in seconds after the recording's start."""
    gaps = summary.gaps
    parts = [f"{gap['reason']} at {gap['start_s']:.1f} s for {gap['end_s'] - gap['start_s']:.1f} s"
             for gap in gaps[:3]]
    more = "; ..." if len(gaps) > 3 else ""
    return f"{len(gaps)} gap{'s' if len(gaps) != 1 else ''} in its time line ({'; '.join(parts)}{more})"


def _record(trelk: pytrelk.Trelk, args: argparse.Namespace, metadata: dict[str, Any]) -> int:
    try:
        summary = record(trelk, args.duration, args.output, overwrite=args.overwrite, request_chunk_s=args.chunk,
                         metadata=metadata, progress=args.progress, compress=args.compress)
    except RecordingStopped as err:
        return _complain(str(err))
    if summary.gaps:
        them = "them" if len(summary.gaps) > 1 else "it"
        print(f"trelk record: {summary.path} has {_gap_text(summary)}; the events outside {them} are all there "
              f"(load_recording's meta['gaps'] lists {them})", file=sys.stderr)
    if summary.stop_reason != "completed" and sys.stderr.isatty():
        print(f"trelk record: stopped early; {summary.path} is complete up to there", file=sys.stderr)
    return 0
