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

import json
import math
import os
import socket
import sys
import time
from typing import Any, Collection, Iterator, Mapping, NamedTuple, Optional, Tuple, TypedDict, Union, cast

import numpy as np
import numpy.typing as npt

import pytrelk
from pytrelk import _lab

from . import _recfile, events
from .events import EventArray
from ._cmdlog import CommandRecord, stimulus_times
from ._recread import Scan, read_recording
from ._recorder import Gap, RecordingStopped, RecordingSummary, _Progress, _Recorder, _utc_now
from ._reorder import REORDER_WINDOW_TICKS
from ._settings import known_values
from ._settings import snapshot as take_snapshot
from ._neo import to_neo as to_neo  # one neo.SpikeTrain per address (pip install 'pytrelk[neo]')

__all__ = ["Gap", "RecordingMetadata", "RecordingSummary", "RecordingStopped", "Recording", "CommandRecord",
           "record", "load_recording", "iter_recording", "read_metadata", "stimulus_times", "seconds_since_start",
           "check_duration", "to_pandas", "to_polars"]

PathLike = Union[str, "os.PathLike[str]"]

# The longest stream one request asks for (the protocol counts milliseconds in 16 bits).
MAX_REQUEST_S: float = _lab.MAX_DURATION_MS / 1000
DEFAULT_REQUEST_CHUNK_S = 60.0
# The longest recording one call makes: a week. Longer runs are split into several files.
MAX_DURATION_S = 7 * 24 * 3600.0


class RecordingMetadata(TypedDict, total=False):
    """A recording's metadata as load_recording returns it: what the recorder wrote at the start,
    and what the reader found (see load_recording). JSON values are as the file holds them."""

    board: dict[str, Any]
    module_version: list[int]
    host: str
    start_utc: str
    requested_duration_s: Optional[float]
    start_time: Optional[int]
    snapshot: Optional[dict[str, Any]]
    total_events: int
    window_s: Optional[list[float]]
    request_chunk_s: float
    settings: dict[str, Any]
    time_base: dict[str, Any]
    user: dict[str, Any]
    discarded_before_start: int
    sorted_by: Optional[str]
    reorder_window_ticks: int
    ended_cleanly: bool
    gaps: list[Gap]
    out_of_order: int
    event_count: int
    dropped: int
    summary: Optional[dict[str, Any]]
    damaged_tail: bool
    damage: Optional[str]


class Recording(Tuple[EventArray, RecordingMetadata]):
    """What load_recording returns: unpacks as ``events, meta`` (as it always has), and holds the
    recording's second table too, ``commands``: a list of CommandRecord rows (every command the
    script sent through the Board during the recording; empty for a recording made otherwise)."""

    commands: list[CommandRecord]

    def __new__(cls, data: EventArray, meta: RecordingMetadata, commands: list[CommandRecord]) -> "Recording":
        self = super().__new__(cls, (data, meta))
        self.commands = commands
        return self

    @property
    def events(self) -> EventArray:
        return self[0]

    @property
    def metadata(self) -> RecordingMetadata:
        return self[1]

    def seconds(self) -> npt.NDArray[np.float64]:
        """The events' times in seconds after the recording's start."""
        return seconds_since_start(self[0]["time"], self[1])

    def stimulus_times(self, command: str = "send_chip_events", **kwargs: Any) -> npt.NDArray[np.int64]:
        """The times of the stimuli sent during the recording, in ticks of ``events["time"]``;
        see trelk.recording.stimulus_times."""
        return stimulus_times(self.commands, command, **kwargs)


def seconds_since_start(ticks: Any, meta: Mapping[str, Any]) -> npt.NDArray[np.float64]:
    """Times of the ``time`` column in seconds after the recording's start (for files from before
    the start was stored, after tick 0)."""
    origin = meta.get("start_time") or 0
    tick_s = float(meta.get("time_base", {}).get("tick_s", events.TICK_S))
    return (np.asarray(ticks, dtype=np.int64) - int(origin)).astype(np.float64) * tick_s


def load_recording(path: PathLike, *, start: Optional[float] = None, stop: Optional[float] = None) -> Recording:
    """Reads a recording: a NumPy structured array of its events (fields as recorded: ``time``
    in board ticks, ``address``, ...) and a dict of its metadata, and (as ``.commands``) the
    commands sent during it. ``events, meta = load_recording(path)`` unpacks the first two.

    ``start`` and ``stop``: only the events from ``start`` up to (not including) ``stop``, in
    seconds after the recording's start (either may be left out), and only the commands sent
    then. The batches outside the window are passed over without reading their events, so a
    window of a long recording costs memory and time for the window only.

    The metadata holds what the recorder wrote at the start (``board``, ``module_version``,
    ``start_utc``, ``start_time`` (the start's tick), ``requested_duration_s`` (None for a
    recording that ran until stopped), ``settings`` (null for each value the session did not set),
    ``snapshot``, ``time_base``, ``user``, ...) and what the reader found: ``ended_cleanly`` (False
    for a file left by a crash, a full disk or a lost board, and for a recording with gaps),
    ``gaps`` (stretches of the time line the file does not cover), ``out_of_order`` and
    ``sorted_by`` (``"time"`` when the rows are in time order), ``event_count`` (events returned),
    ``total_events`` (events in the file), ``dropped``, ``summary`` (the closing record, or
    None), ``window_s`` and ``damaged_tail`` (the file was cut or damaged inside a batch, by
    something other than this recorder; everything before the damage is returned, and
    ``damage`` says where and why, else None).

    Raises ValueError, naming the file, when its start is damaged or it is not a recording."""
    data, meta, commands = read_recording(path, start, stop)
    return Recording(data, cast(RecordingMetadata, meta), cast("list[CommandRecord]", commands))


def iter_recording(path: PathLike, *, start: Optional[float] = None,
                   stop: Optional[float] = None) -> Iterator[EventArray]:
    """The events of a recording (or of a time window of it, as load_recording takes it), one
    batch at a time as the file holds them (at most about half a million events each), so
    that a recording of any length is gone through in bounded memory. Only the batches that
    hold events of the window are read. ``read_metadata`` gives the metadata."""
    with Scan(path) as scan:
        scan.set_window(start, stop)
        yield from scan.batches()


def read_metadata(path: PathLike) -> RecordingMetadata:
    """A recording's metadata (as load_recording gives it, for the whole file) without reading
    any of its events: only the header and each batch's own metadata are read."""
    with Scan(path) as scan:
        scan.set_window(-math.inf, -math.inf)
        for _ in scan.batches():
            pass
        meta = scan.finish(0)
        meta["event_count"] = meta["total_events"]
        meta["window_s"] = None
    return cast(RecordingMetadata, meta)


def check_duration(duration: Union[float, str], name: str = "duration") -> float:
    """A recording's duration in seconds, checked: 0.001 s to one week; ValueError otherwise."""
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


def record(trelk: pytrelk.Trelk, duration: float, path: PathLike, *, overwrite: bool = False,
           request_chunk_s: float = DEFAULT_REQUEST_CHUNK_S, metadata: Optional[Mapping[str, object]] = None,
           settings: Optional[Mapping[str, object]] = None, progress: Optional[bool] = None,
           compress: bool = True, snapshot: bool = False) -> RecordingSummary:
    """Records the board's output events for ``duration`` seconds into the file ``path``.

    The board is asked for events in consecutive requests of at most ``request_chunk_s`` (at
    most 65.535 s, the protocol's limit), each started once the previous stream has ended.
    Events go to disk at least every 0.5 s. ``metadata`` (JSON-able) is stored in the file
    under ``user``; ``settings`` adds to the board settings this object is known to have set
    (voltages, currents, LED, bit depth: a value still at the object's start is unknown, null),
    e.g. the chip events sent. ``snapshot``: read every voltage and current input once before
    the start, into the metadata's ``snapshot``. ``progress``: a line on standard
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

    To record in the background while a script drives the board, with every command it sends
    in the file, use ``trelk.Board.recording``.
    """
    requested = check_duration(duration)
    opened = open_recording(trelk, requested, path, overwrite=overwrite, request_chunk_s=request_chunk_s,
                            metadata=metadata, settings=settings, compress=compress, snapshot=snapshot)
    if progress is None:
        progress = sys.stderr.isatty()
    return _Recorder(trelk, opened.writer, requested, opened.chunk_s, _Progress(progress, sys.stderr)).run()


class OpenedRecording(NamedTuple):
    writer: _recfile.RecordingWriter
    chunk_s: float
    start_host_s: float


def open_recording(trelk: pytrelk.Trelk, requested: Optional[float], path: PathLike, *, overwrite: bool,
                   request_chunk_s: float, metadata: Optional[Mapping[str, object]],
                   settings: Optional[Mapping[str, object]], compress: bool, snapshot: bool,
                   known: Collection[str] = ()) -> OpenedRecording:
    """Checks everything a recording needs and creates its file, with the header written.
    ``requested`` None: until stopped (a background recording). ``known``: the outputs the
    caller (a Board) knows it set."""
    chunk = check_duration(request_chunk_s, "request_chunk_s")
    if chunk > MAX_REQUEST_S:
        raise ValueError(f"request_chunk_s must be at most {MAX_REQUEST_S} s (the longest request the board "
                         f"takes), not {chunk!r}")
    target = _recfile.check_destination(path, overwrite)
    try:
        user = json.loads(json.dumps(metadata or {}, default=_jsonable))
        extra_settings = json.loads(json.dumps(settings or {}, default=_jsonable))
    except (TypeError, ValueError) as err:
        raise ValueError(f"metadata and settings must be JSON-serialisable: {err}") from None
    if events.stream_running(trelk):
        raise RuntimeError(f"events are already being streamed from {trelk.get_device_name()}: wait for that "
                           f"request to end before recording")

    device = trelk.get_device_name()
    try:
        board = {"device": device, "serial_number": trelk.get_teensy_sn(),
                 "firmware_version": list(trelk.get_firmware_version())}
    except RuntimeError as err:
        raise RuntimeError(f"the board at {device} did not tell its serial number ({err}): check the board "
                           f"and its cable, then try again") from None
    readings = take_snapshot(trelk) if snapshot else None
    # Events from before the start would carry older times; they are not part of the recording.
    discarded = len(events.read_event_array(trelk))
    start_host = time.monotonic()
    base = events.time_base(trelk)
    header = {
        "board": board,
        "module_version": list(pytrelk.get_version()),
        "host": socket.gethostname(),
        "start_utc": _utc_now(),
        # The recording's start on the events' time line: times in seconds count from here.
        "start_time": int(math.floor(base["rate"] * (start_host - base["steady_tick0"]) / base["tick_s"])),
        "requested_duration_s": requested,
        "request_chunk_s": chunk,
        "settings": {**known_values(trelk, known), **extra_settings},
        "snapshot": readings,
        "time_base": json.loads(json.dumps(base, default=_jsonable)),
        "user": user,
        "discarded_before_start": discarded,
        # The events go to the file in time order (see _Reorder).
        "sorted_by": "time",
        "reorder_window_ticks": REORDER_WINDOW_TICKS,
    }
    writer = _recfile.RecordingWriter(target, events.EVENT_DTYPE, header, overwrite=overwrite,
                                      compress=compress)
    return OpenedRecording(writer, chunk, start_host)


from ._frames import to_pandas, to_polars  # noqa: E402  (they read through load_recording)
