"""Reading a recording file back (the layout is _recfile's): every whole batch up to the end or to
the first damage, with the header, the running totals, the gaps and the closing summary."""
from __future__ import annotations

import json
import os
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from ._recfile import FORMAT, GAPS_KEY, HEADER_KEY, PROGRESS_KEY, SUMMARY_KEY, PathLike, _arrow, _oserror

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


def read_recording(path: PathLike) -> tuple[npt.NDArray[Any], dict[str, Any]]:
    """The events and metadata of a recording; see ``trelk.recording.load_recording``."""
    pa = _arrow()
    name = os.fspath(path)
    try:
        source = pa.memory_map(name)
    except OSError as err:
        raise _oserror(err, f"cannot open recording {name}") from err
    with source:
        try:
            reader = pa.ipc.open_stream(source)
        except (pa.ArrowException, OSError, MemoryError) as err:
            raise ValueError(f"{name} is not a readable recording (no Arrow stream header: {err})") from err
        meta, dtype = _header(pa, name, reader.schema)

        chunks: list[npt.NDArray[Any]] = []
        progress: dict[str, Any] = {}
        gaps: list[Any] = []
        summary: Optional[dict[str, Any]] = None
        damage: Optional[str] = None
        while True:
            try:
                batch, custom = reader.read_next_batch_with_custom_metadata()
            except StopIteration:
                break
            except (pa.ArrowException, OSError, MemoryError) as err:
                # A cut, or garbage in a message's framing or compressed body.
                damage = f"cut or damaged after {sum(len(c) for c in chunks)} events ({err})"
                break
            try:
                batch.validate(full=True)
                custom = custom or {}
                if PROGRESS_KEY in custom:
                    progress = _json_object(custom[PROGRESS_KEY])
                if GAPS_KEY in custom:
                    marked = json.loads(custom[GAPS_KEY])
                    if not isinstance(marked, list):
                        raise TypeError("gaps that are not a JSON list")
                    gaps.extend(marked)
                if SUMMARY_KEY in custom:
                    summary = _json_object(custom[SUMMARY_KEY])
                if batch.num_rows:
                    chunk = np.empty(batch.num_rows, dtype=dtype)
                    with np.errstate(all="raise"):
                        for column, field in zip(batch.columns, batch.schema.names):
                            chunk[field] = column.to_numpy(zero_copy_only=False)
                    chunks.append(chunk)
            except Exception as err:  # garbage that still framed as a batch
                damage = f"damaged after {sum(len(c) for c in chunks)} events ({err})"
                break
    # Copied into one array of the recorded dtype (concatenating would drop its padding).
    events = np.empty(sum(len(c) for c in chunks), dtype=dtype)
    position = 0
    for chunk in chunks:
        events[position:position + len(chunk)] = chunk
        position += len(chunk)
    # The summary lists every gap, also one marked after the last batch; a crash file has those
    # of its batches.
    if summary is not None and isinstance(summary.get("gaps"), list):
        gaps = summary["gaps"]
    # A recording stopped by a failure may still have had room to say so in its summary.
    meta["ended_cleanly"] = summary is not None and bool(summary.get("ended_cleanly", True)) and not gaps
    meta["event_count"] = len(events)
    meta["dropped"] = (summary or progress).get("dropped", 0)
    meta["gaps"] = gaps
    meta["out_of_order"] = (summary or progress).get("out_of_order", 0)
    if meta["out_of_order"]:
        meta["sorted_by"] = None  # the writer could not keep its word: some events are out of order
    meta.setdefault("sorted_by", None)
    meta["summary"] = summary
    meta["damaged_tail"] = damage is not None
    meta["damage"] = damage
    return events, meta


def _descr_from_json(descr: Any) -> Any:
    """JSON turned the descr's tuples into lists; NumPy wants them back."""
    if not isinstance(descr, list):
        return descr  # a plain type string
    fields = []
    for name, kind, *shape in descr:
        entry: tuple[Any, ...] = (tuple(name) if isinstance(name, list) else name, _descr_from_json(kind))
        fields.append(entry + tuple(tuple(s) for s in shape))
    return fields
