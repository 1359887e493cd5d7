"""The recorder behind trelk.recording.record: it asks the board for events stream after stream,
puts them in time order, writes them in batches and marks the gaps in the time line."""
from __future__ import annotations

import contextlib
import dataclasses
import datetime
import logging
import math
import os
import pathlib
import threading
import time
from typing import Any, Optional, Protocol, TextIO, TypedDict

import numpy as np
import numpy.typing as npt

import pytrelk

from . import _recfile, events
from ._cmdlog import CommandLog
from ._reorder import REORDER_WINDOW_TICKS, _Reorder
from ._signals import SignalStop
from .conversions import seconds_for_ms

log = logging.getLogger("trelk.recording")

# How often what has arrived goes to disk: a killed recording loses at most this much.
FLUSH_INTERVAL_S = 0.5
# How often the board's queue is drained between flushes, so it never grows large.
DRAIN_INTERVAL_S = 0.1
# A batch is written early when this many events are waiting (8 MiB of records), whatever the time.
MAX_BATCH_EVENTS = 1 << 19
# How long a stream's last packet is awaited once the stream should have ended (on a board clock
# up to STREAM_CLOCK_ALLOWANCE slow): it is normally a few milliseconds behind. Past this the stream
# is taken as ended without it (lost or damaged on the line), the gap is marked and the rest of the
# recording's time is asked for again. A last packet that comes earlier than the stream could end
# on a board clock up to STREAM_CLOCK_ALLOWANCE fast is not this stream's. The allowance is far
# wider than any crystal's error: a narrower one took every stream of a board clock 2 % fast for
# one that lost its last packet, and marked a gap where nothing was missing.
STREAM_END_GRACE_S = 2.0
STREAM_CLOCK_ALLOWANCE = 0.02


class Stop(Protocol):
    """What ends a recording early: ``received`` turns from None to a value (a signal's number)."""

    received: Optional[int]

    def __enter__(self) -> "Stop": ...

    def __exit__(self, *exc: object) -> None: ...


class Gap(TypedDict):
    """A stretch of a recording's time line the file does not cover: ``start_time`` and
    ``end_time`` in ticks of the ``time`` column, ``start_s`` and ``end_s`` in seconds after the
    recording's start, ``reason`` and ``detail``."""

    start_time: int
    end_time: int
    start_s: float
    end_s: float
    reason: str
    detail: str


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
    gaps: tuple[Gap, ...] = ()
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
            # What the stream still holds would fail again when the interpreter flushes it on the
            # way out (exit status 120); its descriptor goes to /dev/null instead.
            self.enabled = False
            with contextlib.suppress(OSError, ValueError, AttributeError):
                null = os.open(os.devnull, os.O_WRONLY)
                try:
                    os.dup2(null, self._stream.fileno())
                finally:
                    os.close(null)
            return
        self._width = len(line)


@dataclasses.dataclass
class _Stream:
    """One request and what the driver's counters said just before it went out."""

    sent: float             # host steady time it was sent
    ms: int
    before: events.StreamState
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
                 requested: float, chunk: float, progress: _Progress,
                 commands: Optional[CommandLog] = None) -> None:
        self.trelk = trelk
        self.commands = commands
        # Set once the first request has gone out: from then on the board's events are recorded.
        self.first_request = threading.Event()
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
        self.gaps: list[Gap] = []
        self.unwritten_gaps: list[Gap] = []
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
        commands = self.commands.take() if self.commands is not None else []
        if self.pending or self.unwritten_gaps or commands:
            if not self.pending:
                batch = np.empty(0, dtype=events.EVENT_DTYPE)
            else:
                batch = self.pending[0] if len(self.pending) == 1 else np.concatenate(self.pending)
            self.pending.clear()
            self.pending_count = 0
            progress = {"events": self.writer.events + len(batch), "dropped": self.dropped(),
                        "elapsed_s": round(self.elapsed(), 6), "gaps": len(self.gaps),
                        "out_of_order": self.reorder.out_of_order}
            if self.commands is not None:
                progress["commands"] = self.commands.count
            self.writer.write(batch, progress, gaps=self.unwritten_gaps, commands=commands)
            self.unwritten_gaps = []
        self.progress.show(self.elapsed(), self.requested, self.writer.events, self.dropped(), len(self.gaps))

    def summary(self, reason: str) -> RecordingSummary:
        return RecordingSummary(self.writer.path, self.writer.events, self.dropped(), self.requested,
                                self.elapsed(), reason, self.writer.size, tuple(self.gaps),
                                self.reorder.out_of_order)

    def run(self, stop: Optional[Stop] = None) -> RecordingSummary:
        """Records until the planned end or until ``stop`` (default: SIGINT, SIGTERM or SIGHUP in
        the main thread) is received; its ``reason`` (default "interrupted") is the stop reason."""
        reason = "completed"
        failure: Optional[BaseException] = None
        with (stop if stop is not None else SignalStop()) as stop:
            try:
                self._stream(stop)
                if stop.received is not None:
                    reason = getattr(stop, "reason", "interrupted")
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
        closing: dict[str, Any] = {
            "ended_cleanly": result.ended_cleanly,
            "events": result.events, "dropped": result.dropped, "stop_reason": result.stop_reason,
            "end_utc": _utc_now(), "elapsed_s": round(result.elapsed_s, 6), "requests": self.requests,
            "gaps": list(result.gaps), "out_of_order": result.out_of_order}
        if self.commands is not None:
            closing["commands"] = self.commands.count
        return closing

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
        ordered: Gap = {"start_time": gap["start_time"], "end_time": max(gap["start_time"], self._tick_at(now)),
                        "start_s": gap["start_s"], "end_s": max(gap["start_s"], round(now - self.start, 3)),
                        "reason": gap["reason"], "detail": gap["detail"]}
        self.gaps.append(ordered)
        self.unwritten_gaps.append(ordered)

    # ---- requests

    def _stream(self, stop: Stop) -> None:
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
        self.trelk.request_events(seconds_for_ms(request_ms))
        self.requests += 1
        self.first_request.set()
        return _Stream(sent, request_ms, before, self.stuck,
                       sent + request_ms / 1000.0 * (1.0 - STREAM_CLOCK_ALLOWANCE) - 0.005)

    def _follow(self, stream: _Stream, stop: Stop) -> Optional[str]:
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
        except (RuntimeError, ValueError) as error:
            log.debug("stopping the stream after a failed recording failed too: %s", error)

    def _fail(self, failure: BaseException) -> RecordingSummary:
        try:
            self._end_gap()
            if not isinstance(failure, OSError):
                # The board went away: what it sent before still goes to the file.
                self.drain()
                self._take(self.reorder.finish())
                self.flush()
        except (OSError, RuntimeError, ValueError) as error:
            # The failure being reported says enough; this one only cost the last events.
            log.debug("writing the last events after a failure failed too: %s", error)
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
