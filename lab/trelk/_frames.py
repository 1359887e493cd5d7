"""A recording's events or commands as a pandas or polars data frame, in one call, with time in
seconds and the recording's metadata at hand (pandas and polars are optional: install them to use
these)."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional

import numpy as np

if TYPE_CHECKING:
    from .recording import PathLike

TABLES = ("events", "commands")


def _columns(path: "PathLike", table: str, start: Optional[float], stop: Optional[float]
             ) -> tuple[dict[str, Any], dict[str, Any]]:
    """The table's columns (``t_s`` first: seconds after the recording's start) and the metadata."""
    from .recording import load_recording, seconds_since_start

    if table not in TABLES:
        raise ValueError(f"table must be one of {', '.join(TABLES)}, not {table!r}")
    loaded = load_recording(path, start=start, stop=stop)
    data, meta = loaded
    columns: dict[str, Any] = {}
    if table == "events":
        columns["t_s"] = seconds_since_start(data["time"], meta)
        for name in data.dtype.names or ():
            columns[name] = np.ascontiguousarray(data[name])
    else:
        rows = loaded.commands
        columns["t_s"] = seconds_since_start([row["time"] for row in rows], meta)
        for name in ("time", "host_s", "duration_s", "command", "args", "result", "error"):
            values = [row[name] for row in rows]  # type: ignore[literal-required]
            columns[name] = np.asarray(values, dtype=np.int64) if name == "time" else values
    return columns, dict(meta)


def to_pandas(path: "PathLike", table: str = "events", *, start: Optional[float] = None,
              stop: Optional[float] = None) -> Any:
    """A pandas DataFrame of the recording's ``events`` (default) or ``commands`` (its second
    table: the commands sent during it), optionally of a time window (as load_recording takes
    it). Column ``t_s`` is the time in seconds after the recording's start; the other columns are
    the file's. The metadata (load_recording's) is in ``frame.attrs["trelk"]``."""
    import pandas  # type: ignore[import-untyped, import-not-found, unused-ignore]

    columns, meta = _columns(path, table, start, stop)
    frame = pandas.DataFrame(columns)
    frame.attrs["trelk"] = meta
    return frame


def to_polars(path: "PathLike", table: str = "events", *, start: Optional[float] = None,
              stop: Optional[float] = None) -> tuple[Any, dict[str, Any]]:
    """A polars DataFrame of the recording's ``events`` or ``commands``, as to_pandas makes
    it, and the metadata beside it: ``frame, meta = to_polars(path)`` (a polars frame has no
    place for metadata of its own). The ``args`` and ``result`` of commands are JSON text there."""
    import json

    import polars  # type: ignore[import-not-found, unused-ignore]

    columns, meta = _columns(path, table, start, stop)
    if table == "commands":
        for name in ("args", "result"):
            columns[name] = [None if value is None else json.dumps(value) for value in columns[name]]
        columns["error"] = polars.Series("error", columns["error"], dtype=polars.Utf8)
    return polars.DataFrame(columns), meta
