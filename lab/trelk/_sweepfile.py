"""The sweep file: an Apache Arrow IPC stream with one row per finished point, written as the sweep
goes so that a crash keeps every point finished before it.

Layout, in stream order: the schema, whose metadata key ``trelk.sweep`` holds the header (JSON:
the board, the setting stepped, the values planned, the measures, the settings in force, ...); an
empty batch; one batch of one row per point; on a clean end an empty batch whose custom metadata
``trelk.summary`` closes the sweep, then the end-of-stream marker. Each point goes to disk (and is
synced) before the next begins.

The file is put on disk the way recordings are (trelk._recfile): every message body first and
its length prefix last, so a writer killed at any moment leaves a file that Arrow's own readers
take as ending after the last whole point.
"""
from __future__ import annotations

import json
import os
from typing import Any, Mapping, Optional

from . import _recfile
from ._recfile import PathLike, _arrow, _oserror

FORMAT = "trelk-sweep"
FORMAT_VERSION = 1
HEADER_KEY = b"trelk.sweep"
SUMMARY_KEY = b"trelk.summary"

# Column types by name, so that the measures need not import pyarrow.
_TYPES = {
    "bool": lambda pa: pa.bool_(),
    "int32": lambda pa: pa.int32(),
    "uint32": lambda pa: pa.uint32(),
    "float64": lambda pa: pa.float64(),
    "list<float64>": lambda pa: pa.list_(pa.float64()),
}


def schema(columns: list[tuple[str, str]], header: Mapping[str, Any]) -> Any:
    """The Arrow schema of a sweep: `columns` as (name, type name), the header as its metadata."""
    pa = _arrow()
    names = [name for name, _ in columns]
    if len(set(names)) != len(names):
        twice = sorted({name for name in names if names.count(name) > 1})
        raise ValueError(f"the measures give the column(s) {', '.join(twice)} twice: measure each thing once")
    full = {"format": FORMAT, "format_version": FORMAT_VERSION, **header}
    return pa.schema([pa.field(name, _TYPES[kind](pa)) for name, kind in columns],
                     metadata={HEADER_KEY: json.dumps(full).encode()})


class SweepWriter(_recfile.RecordingWriter):
    """Writes one sweep file, a row at a time. The file handling (creation beside the name,
    replacing an old file only once the new one is readable, the locks, message placement) is the
    recording writer's; the rows are the sweep's own."""

    def __init__(self, path: PathLike, table_schema: Any, *, overwrite: bool = False,
                 compress: bool = True) -> None:
        # The recording writer's constructor builds its schema from a NumPy dtype, which cannot
        # hold a waveform (a list per row): this one takes the schema as it is.
        self.path = _recfile.check_destination(path, overwrite)
        self._schema = table_schema
        self._names = tuple(table_schema.names)
        self._open_stream(overwrite, compress)

    @property
    def rows(self) -> int:
        """Points written so far."""
        return self.events

    def append(self, row: Mapping[str, Any]) -> None:
        """Writes one point and syncs it to disk: once this returns, the point survives a crash
        of the process or of the machine."""
        if self.closed:
            raise ValueError(f"sweep {self.path} is closed")
        batch = _arrow().RecordBatch.from_pylist([dict(row)], schema=self._schema)
        self._writer.write_batch(batch)
        try:
            self._put(self._sink.take())
            os.fsync(self._fd)
        except OSError as err:
            raise _oserror(err, f"writing {self.path} after {self.events} points") from err
        self.events += 1


def read(path: PathLike) -> tuple[Any, dict[str, Any]]:
    """Every whole point of a sweep file, as a pyarrow Table, and its metadata: the header, with
    ``summary`` (the closing record, or None for a file left by a crash), ``ended_cleanly``,
    ``points`` and ``damage`` (None, or what cut the file short)."""
    pa = _arrow()
    name = os.fspath(path)
    try:
        source = pa.memory_map(name)
    except OSError as err:
        raise _oserror(err, f"cannot open sweep {name}") from err
    with source:
        try:
            reader = pa.ipc.open_stream(source)
        except (pa.ArrowException, OSError) as err:
            raise ValueError(f"{name} is not a readable sweep (no Arrow stream header: {err})") from err
        raw = (reader.schema.metadata or {}).get(HEADER_KEY)
        try:
            meta = json.loads(raw) if raw is not None else None
        except ValueError:
            meta = None
        if not isinstance(meta, dict) or meta.get("format") != FORMAT:
            raise ValueError(f"{name} is an Arrow stream but not a trelk sweep (no readable "
                             f"{HEADER_KEY.decode()} metadata)")
        batches: list[Any] = []
        summary: Optional[dict[str, Any]] = None
        damage: Optional[str] = None
        while True:
            try:
                batch, custom = reader.read_next_batch_with_custom_metadata()
            except StopIteration:
                break
            except (pa.ArrowException, OSError) as err:
                damage = f"cut or damaged after {sum(b.num_rows for b in batches)} points ({err})"
                break
            if custom and SUMMARY_KEY in custom:
                try:
                    summary = json.loads(custom[SUMMARY_KEY])
                except ValueError:
                    summary = None
            if batch.num_rows:
                batches.append(batch)
        table = pa.Table.from_batches(batches, schema=reader.schema)
    meta["summary"] = summary
    meta["ended_cleanly"] = summary is not None and summary.get("stop_reason") in ("completed", "interrupted")
    meta["points"] = table.num_rows
    meta["damage"] = damage
    return table, meta
