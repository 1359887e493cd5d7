"""Reading a recording file back (the layout is _recfile's): every whole batch up to the end or to
the first damage, with the header, the running totals, the gaps, the commands sent and the closing
summary; or only the batches of a time window, found from each batch's metadata without reading
the others' events."""
from __future__ import annotations

import json
import math
import os
from typing import Any, Iterator, Optional

import numpy as np
import numpy.typing as npt

from ._arrowmeta import batch_length, custom_metadata
from ._recfile import (COMMANDS_KEY, FORMAT, GAPS_KEY, HEADER_KEY, PROGRESS_KEY, SPAN_KEY, SUMMARY_KEY, PathLike,
                       _arrow, _oserror)

# Seconds per tick, for files whose header does not say (it always has so far).
TICK_S = 0.001024

# Largest event record a recording may declare; anything bigger is a damaged header.
_MAX_RECORD_BYTES = 4096


def _header(pa: Any, name: str, schema: Any) -> tuple[dict[str, Any], np.dtype[Any]]:
    """The recording's header and event dtype, checked against the columns the file holds."""
    raw = (schema.metadata or {}).get(HEADER_KEY)
    if raw is None:
        raise ValueError(f"{name} is an Arrow stream but not a trelk recording (no {HEADER_KEY.decode()} "
                         f"metadata)")
    try:
        meta = json.loads(raw)
        if not isinstance(meta, dict):
            raise TypeError("the header is not a JSON object")
        dtype = np.lib.format.descr_to_dtype(_descr_from_json(meta.pop("numpy_descr")))
        if not dtype.names or dtype.itemsize > _MAX_RECORD_BYTES:
            raise TypeError(f"unlikely event record {dtype}")
        if list(dtype.names) != schema.names:
            raise TypeError(f"the event fields {list(dtype.names)} are not the file's columns {schema.names}")
        for field in dtype.names:
            expected = dtype[field]
            if pa.from_numpy_dtype(expected) != schema.field(field).type:
                raise TypeError(f"column {field} is {schema.field(field).type}, not {expected}")
    except Exception as err:  # anything a damaged header can make the decoders say
        raise ValueError(f"{name} is not a readable recording (its header is damaged: {err})") from None
    return meta, dtype


def _json_object(raw: bytes) -> dict[str, Any]:
    value = json.loads(raw)
    if not isinstance(value, dict):
        raise TypeError("metadata that is not a JSON object")
    return value


class _Window:
    """A time window in seconds after the recording's start, half open: start <= t < stop."""

    def __init__(self, start: Optional[float], stop: Optional[float], origin: int, tick_s: float) -> None:
        for name, value in (("start", start), ("stop", stop)):
            if value is not None and (not isinstance(value, (int, float)) or isinstance(value, bool)
                                      or math.isnan(value)):
                raise ValueError(f"{name} must be a number of seconds after the recording's start, not {value!r}")
        self.start = -math.inf if start is None else float(start)
        self.stop = math.inf if stop is None else float(stop)
        if self.stop < self.start:
            raise ValueError(f"the window ends ({self.stop} s) before it starts ({self.start} s)")
        self.whole = start is None and stop is None
        self.origin = origin
        self.tick_s = tick_s

    def seconds(self, ticks: Any) -> Any:
        return (np.asarray(ticks, dtype=np.int64) - self.origin).astype(np.float64) * self.tick_s

    def overlaps(self, low: int, high: int) -> bool:
        """Whether events from tick ``low`` to tick ``high`` may lie in the window."""
        if self.whole:
            return True
        first, last = self.seconds([low, high])
        return bool(last >= self.start and first < self.stop)

    def mask(self, ticks: Any) -> Any:
        seconds = self.seconds(ticks)
        return (seconds >= self.start) & (seconds < self.stop)


class Scan:
    """One pass over a recording file: its header, then its batches, each decoded only when it
    holds events of the window asked for. The totals, gaps, commands and summary are gathered
    from every batch's metadata on the way (no batch body is read for them)."""

    def __init__(self, path: PathLike) -> None:
        pa = self._pa = _arrow()
        self.name = name = os.fspath(path)
        try:
            self._source = pa.memory_map(name)
        except OSError as err:
            raise _oserror(err, f"cannot open recording {name}") from err
        try:
            self._reader = pa.ipc.MessageReader.open_stream(self._source)
            first = self._reader.read_next_message()
            if first.type != "schema":
                raise ValueError(f"its first message is a {first.type}, not a schema")
            self.schema = pa.ipc.read_schema(first)
        except (pa.ArrowException, OSError, MemoryError, ValueError, StopIteration) as err:
            self._source.close()
            raise ValueError(f"{name} is not a readable recording (no Arrow stream header: {err})") from err
        try:
            self.meta, self.dtype = _header(pa, name, self.schema)
        except BaseException:
            self._source.close()
            raise
        self.progress: dict[str, Any] = {}
        self.gaps: list[Any] = []
        self.commands: list[dict[str, Any]] = []
        self.summary: Optional[dict[str, Any]] = None
        self.damage: Optional[str] = None
        self.total_events = 0
        self.decoded_batches = 0
        self.window = _Window(None, None, self.origin, self.tick_s)

    @property
    def origin(self) -> int:
        """The tick the recording started at (0 for files from before version 3)."""
        value = self.meta.get("start_time", 0)
        return int(value) if isinstance(value, int) else 0

    @property
    def tick_s(self) -> float:
        base = self.meta.get("time_base")
        tick = base.get("tick_s") if isinstance(base, dict) else None
        return float(tick) if isinstance(tick, (int, float)) and tick > 0 else TICK_S

    def set_window(self, start: Optional[float], stop: Optional[float]) -> None:
        self.window = _Window(start, stop, self.origin, self.tick_s)

    def close(self) -> None:
        self._source.close()

    def __enter__(self) -> "Scan":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _metadata(self, custom: dict[bytes, bytes]) -> Optional[tuple[int, int]]:
        """Takes in one batch's metadata; returns its time span when it gives one."""
        if PROGRESS_KEY in custom:
            self.progress = _json_object(custom[PROGRESS_KEY])
        if GAPS_KEY in custom:
            self.gaps.extend(_json_list(custom[GAPS_KEY]))
        if COMMANDS_KEY in custom:
            rows = _json_list(custom[COMMANDS_KEY])
            if not self.window.whole:
                rows = [row for row in rows if isinstance(row, dict) and isinstance(row.get("time"), int)
                        and bool(self.window.mask([row["time"]])[0])]
            self.commands.extend(rows)
        if SUMMARY_KEY in custom:
            self.summary = _json_object(custom[SUMMARY_KEY])
        if SPAN_KEY in custom:
            span = _json_list(custom[SPAN_KEY])
            if len(span) != 2 or not all(isinstance(v, int) for v in span):
                raise TypeError(f"a time span that is not two ticks: {span!r}")
            return int(span[0]), int(span[1])
        return None

    def batches(self) -> Iterator[npt.NDArray[Any]]:
        """The events of the window, batch by batch as the file holds them; every batch's metadata
        is taken in on the way, to the file's end or its first damage."""
        pa = self._pa
        while True:
            try:
                message = self._reader.read_next_message()
            except StopIteration:
                return
            except (pa.ArrowException, OSError, MemoryError) as err:
                # A cut, or garbage in a message's framing.
                self.damage = f"cut or damaged after {self.total_events} events ({err})"
                return
            try:
                if message.type != "record batch":
                    raise TypeError(f"a {message.type} message among the batches")
                header = message.metadata
                rows = batch_length(header)
                span = self._metadata(custom_metadata(header))
                chunk: Optional[npt.NDArray[Any]] = None
                if rows and (span is None or self.window.overlaps(*span)):
                    batch = pa.ipc.read_record_batch(message, self.schema)
                    batch.validate(full=True)
                    self.decoded_batches += 1
                    chunk = np.empty(batch.num_rows, dtype=self.dtype)
                    with np.errstate(all="raise"):
                        for column, field in zip(batch.columns, batch.schema.names):
                            chunk[field] = column.to_numpy(zero_copy_only=False)
                    if not self.window.whole:
                        chunk = chunk[self.window.mask(chunk["time"])]
            except Exception as err:  # garbage that still framed as a batch
                self.damage = f"damaged after {self.total_events} events ({err})"
                return
            self.total_events += rows
            if chunk is not None and len(chunk):
                yield chunk

    def finish(self, returned: int) -> dict[str, Any]:
        """The metadata as load_recording gives it, once the batches have been gone through."""
        meta = self.meta
        summary, gaps = self.summary, self.gaps
        # The summary lists every gap, also one marked after the last batch; a crash file has those
        # of its batches.
        if summary is not None and isinstance(summary.get("gaps"), list):
            gaps = summary["gaps"]
        # A recording stopped by a failure may still have had room to say so in its summary.
        meta["ended_cleanly"] = summary is not None and bool(summary.get("ended_cleanly", True)) and not gaps
        meta["event_count"] = returned
        meta["total_events"] = self.total_events
        meta["dropped"] = (summary or self.progress).get("dropped", 0)
        meta["gaps"] = gaps
        meta["out_of_order"] = (summary or self.progress).get("out_of_order", 0)
        if meta["out_of_order"]:
            meta["sorted_by"] = None  # the writer could not keep its word: some events are out of order
        meta.setdefault("sorted_by", None)
        meta.setdefault("start_time", None)
        meta["summary"] = summary
        meta["damaged_tail"] = self.damage is not None
        meta["damage"] = self.damage
        meta["window_s"] = None if self.window.whole else [self.window.start, self.window.stop]
        return meta


def read_recording(path: PathLike, start: Optional[float] = None, stop: Optional[float] = None
                   ) -> tuple[npt.NDArray[Any], dict[str, Any], list[dict[str, Any]]]:
    """The events, metadata and commands of a recording, or of a time window of it; see
    ``trelk.recording.load_recording``."""
    with Scan(path) as scan:
        scan.set_window(start, stop)
        chunks = list(scan.batches())
    # Copied into one array of the recorded dtype (concatenating would drop its padding).
    events = np.empty(sum(len(c) for c in chunks), dtype=scan.dtype)
    position = 0
    for chunk in chunks:
        events[position:position + len(chunk)] = chunk
        position += len(chunk)
    return events, scan.finish(len(events)), scan.commands


def _json_list(raw: bytes) -> list[Any]:
    value = json.loads(raw)
    if not isinstance(value, list):
        raise TypeError("metadata that is not a JSON list")
    return value


def _descr_from_json(descr: Any) -> Any:
    """JSON turned the descr's tuples into lists; NumPy wants them back."""
    if not isinstance(descr, list):
        return descr  # a plain type string
    fields = []
    for name, kind, *shape in descr:
        entry: tuple[Any, ...] = (tuple(name) if isinstance(name, list) else name, _descr_from_json(kind))
        fields.append(entry + tuple(tuple(s) for s in shape))
    return fields
