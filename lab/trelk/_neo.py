"""A recording as neo spike trains (``pip install 'pytrelk[neo]'``), for elephant and the other
tools that take neo objects."""
from __future__ import annotations

import os
from typing import Any, Mapping, Optional, Union

import numpy.typing as npt

from ._timeline import timeline
from .conversions import EVENT_ADDRESSES

RecordingSource = Union[str, "os.PathLike[str]", npt.NDArray[Any]]


def _neo() -> tuple[Any, Any]:
    try:
        import neo  # type: ignore[import-untyped, import-not-found, unused-ignore]
        import quantities  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        raise ImportError("to_neo needs neo: pip install 'pytrelk[neo]'") from None
    return neo, quantities


def to_neo(recording: RecordingSource, meta: Optional[Mapping[str, Any]] = None) -> list[Any]:
    """One ``neo.SpikeTrain`` per output address (0 to 7, empty ones included), in seconds after the
    recording's start, from ``t_start`` 0 to ``t_stop`` its end (for a file left by a crash, its
    last event).

    ``recording``: a recording's path, or the events of ``load_recording`` with ``meta``, its
    metadata. Each train's ``annotations`` hold its ``address``, the board's ``serial_number``, the
    recording's ``start_utc`` and the stretches it ``observed`` (its time line less its gaps)."""
    neo, pq = _neo()
    if meta is None:
        if not isinstance(recording, (str, os.PathLike)):
            raise ValueError("give to_neo a recording's path, or its events with their metadata (meta=...)")
        from .recording import load_recording
        events, loaded = load_recording(recording)
        meta = dict(loaded)
    else:
        if isinstance(recording, (str, os.PathLike)):
            raise ValueError("give to_neo a recording's path alone, or its events with meta=...")
        events = recording
    line = timeline(events, meta)
    board = meta.get("board") or {}
    trains = []
    for address in range(EVENT_ADDRESSES):
        times = line.times_s[line.addresses == address]
        trains.append(neo.SpikeTrain(times, units=pq.s, t_start=0.0 * pq.s, t_stop=line.stop_s * pq.s,
                                     name=f"address {address}", address=address,
                                     serial_number=board.get("serial_number"),
                                     start_utc=line.start.isoformat(),
                                     observed=[list(stretch) for stretch in line.observed]))
    return trains
