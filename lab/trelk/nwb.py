"""A recording as an NWB file (``pip install 'pytrelk[nwb]'``), the format of neurophysiology
archives such as DANDI.

    trelk.nwb.export_nwb("run1.arrows", "run1.nwb", subject={"subject_id": "chip-7", ...})

The file holds:

- the chip's output events as the Units table, one unit per output address (0 to 7, with an
  ``address`` column), spike times in seconds after the session's start to the resolution of a
  board tick, each unit's ``obs_intervals`` the stretches the recording covered (its gaps left out);
- the commands sent to the board during the recording, when the recording holds them, as the
  time intervals table ``stimuli`` (see :func:`add_stimuli`);
- the board as a Device: its serial number, firmware version and the settings in force at the start;
- the session's start time: the recording's start; the recording's own metadata in ``notes``.
"""
from __future__ import annotations

import datetime
import json
import os
import pathlib
import secrets
import uuid
from typing import Any, Mapping, Optional, Sequence, TypedDict, Union

import numpy as np

from ._timeline import Timeline, timeline
from .conversions import EVENT_ADDRESSES

__all__ = ["Stimulus", "SUBJECT_FIELDS", "add_stimuli", "export_nwb", "recording_stimuli"]

PathLike = Union[str, "os.PathLike[str]"]

# What a subject may say (pynwb's Subject takes these as text).
SUBJECT_FIELDS = ("subject_id", "species", "sex", "age", "description", "genotype", "strain", "weight")


class Stimulus(TypedDict):
    """One command sent to the board during a recording: ``time_s`` in seconds after the session's
    start, the ``command``, its ``arguments`` and its ``result`` as text."""

    time_s: float
    command: str
    arguments: str
    result: str


def _pynwb() -> Any:
    try:
        import pynwb  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        raise ImportError("NWB export needs pynwb: pip install 'pytrelk[nwb]'") from None
    return pynwb


def _text(value: object) -> str:
    """A command's arguments or result as text: "key=value, ..." for a mapping, "a, b" for a list.
    (Not a JSON object: archives' inspectors take a dict in a string cell for a table left packed.)"""
    if isinstance(value, str):
        return value
    if isinstance(value, Mapping):
        return ", ".join(f"{key}={json.dumps(item, default=str)}" for key, item in value.items())
    if isinstance(value, (list, tuple)):
        return ", ".join(json.dumps(item, default=str) for item in value)
    return json.dumps(value, default=str)


def recording_stimuli(loaded: Sequence[Any], line: Timeline) -> list[Stimulus]:
    """The commands a recording holds, as Stimulus rows; none when it holds no command table.

    ``loaded`` is what load_recording returned. The table is its ``commands`` (or a third item
    beside the events and the metadata, or the metadata's ``commands``): a sequence of mappings (or a
    table with ``to_pylist``) whose rows give the command under ``command``, its time on the
    session's tick line under ``time`` (board ticks), its arguments under ``arguments`` or
    ``args`` and its result under ``result``. Rows without a command or a time are left out."""
    meta = loaded[1] if len(loaded) > 1 and isinstance(loaded[1], Mapping) else {}
    table = getattr(loaded, "commands", None)  # load_recording's Recording: its command table
    if not table:
        table = loaded[2] if len(loaded) > 2 else meta.get("commands")
    if table is None:
        return []
    rows = table.to_pylist() if hasattr(table, "to_pylist") else list(table)
    stimuli: list[Stimulus] = []
    for row in rows:
        if not isinstance(row, Mapping) or row.get("command") is None or row.get("time") is None:
            continue
        stimuli.append({"time_s": line.seconds_of_ticks(float(row["time"])), "command": _text(row["command"]),
                        "arguments": _text(row.get("arguments", row.get("args", ""))),
                        "result": _text(row.get("result", ""))})
    return stimuli


def add_stimuli(nwbfile: Any, stimuli: Sequence[Stimulus], tick_s: float) -> Optional[Any]:
    """Adds the commands sent to the board as the time intervals table ``stimuli``: a row per
    command, from its time to one board tick later (the resolution of the session's time line),
    with the command, its arguments and its result. Nothing is added for no commands."""
    if not stimuli:
        return None
    from pynwb.epoch import TimeIntervals  # type: ignore[import-untyped, import-not-found, unused-ignore]

    table = TimeIntervals(name="stimuli", description="commands sent to the board during the recording (chip "
                                                      "events, voltages, currents, LED, resets): each from the time "
                                                      "it was sent to one board tick later")
    table.add_column(name="command", description="the command sent to the board")
    table.add_column(name="arguments", description="its arguments, as key=value or a list of values")
    table.add_column(name="result", description="what the board answered")
    for stimulus in sorted(stimuli, key=lambda s: s["time_s"]):
        start = max(0.0, float(stimulus["time_s"]))
        table.add_row(start_time=start, stop_time=start + tick_s, command=stimulus["command"],
                      arguments=stimulus["arguments"], result=stimulus["result"])
    nwbfile.add_time_intervals(table)
    return table


def _device(pynwb: Any, meta: Mapping[str, Any]) -> Any:
    board = meta.get("board") or {}
    firmware = ".".join(str(part) for part in board.get("firmware_version") or []) or "unknown"
    settings = json.dumps(meta.get("settings") or {}, sort_keys=True)
    description = (f"TRELK lab board with its VORIX chip, firmware {firmware}, read through pytrelk "
                   f"{'.'.join(map(str, meta.get('module_version') or []))}. Settings in force at the start "
                   f"(JSON): {settings}")
    serial = board.get("serial_number")
    return pynwb.device.Device(name="TRELK board", description=description,
                               serial_number=str(serial) if serial is not None else None)


def export_nwb(recording: PathLike, path: PathLike, *, overwrite: bool = False,
               subject: Optional[Mapping[str, str]] = None, session_description: Optional[str] = None,
               experimenter: Sequence[str] = (), lab: Optional[str] = None, institution: Optional[str] = None,
               stimuli: Optional[Sequence[Stimulus]] = None) -> pathlib.Path:
    """Writes the recording at ``recording`` as the NWB file ``path`` (see the module's docstring).

    ``subject``: what the session was recorded from, as pynwb's Subject takes it (``subject_id``,
    ``species``, ``sex``, ``age`` in ISO 8601 as "P90D", ...); archives such as DANDI want one.
    ``stimuli``: the commands to put in the ``stimuli`` table (default: those the recording holds).
    The file appears whole or not at all; an existing one is replaced only with ``overwrite``."""
    pynwb = _pynwb()
    from pynwb.misc import Units  # type: ignore[import-untyped, import-not-found, unused-ignore]

    from .recording import load_recording

    target = pathlib.Path(os.fspath(path))
    if target.is_dir():
        raise IsADirectoryError(f"{target} is a directory: give a file name for the NWB file")
    if target.exists() and not overwrite:
        raise FileExistsError(f"{target} already exists: choose another name, or pass overwrite=True")
    unknown = sorted(set(subject or {}) - set(SUBJECT_FIELDS))
    if unknown:
        raise ValueError(f"unknown subject field {unknown[0]!r}: give {', '.join(SUBJECT_FIELDS)}")
    loaded = load_recording(recording)
    events, meta = loaded[0], dict[str, Any](loaded[1])
    line = timeline(events, meta)
    board = meta.get("board") or {}
    if stimuli is None:
        stimuli = recording_stimuli(loaded, line)

    nwbfile = pynwb.NWBFile(
        session_description=session_description or f"chip output events recorded from TRELK board "
                                                   f"{board.get('serial_number', '')} for {line.stop_s:.3f} s",
        identifier=str(uuid.uuid4()),
        session_start_time=line.start,
        timestamps_reference_time=line.start,
        file_create_date=datetime.datetime.now(datetime.timezone.utc),
        session_id=pathlib.Path(os.fspath(recording)).stem.replace("/", "_") or None,
        experimenter=list(experimenter) or None,
        lab=lab, institution=institution, keywords=["TRELK board", "VORIX chip", "spike times"],
        notes="the recording's metadata (JSON): " + json.dumps(meta, default=str, sort_keys=True),
        source_script="trelk.nwb.export_nwb",
        source_script_file_name=pathlib.Path(__file__).name,
    )
    if subject:
        nwbfile.subject = pynwb.file.Subject(**dict(subject))
    nwbfile.add_device(_device(pynwb, meta))

    units = Units(name="units", description="the chip's output events, one unit per output address",
                  resolution=line.tick_s)
    units.add_column(name="address", description="the chip's output address")
    observed = np.array(line.observed if line.observed else [(0.0, line.stop_s)], dtype=np.float64)
    for address in range(EVENT_ADDRESSES):
        units.add_unit(spike_times=line.times_s[line.addresses == address], obs_intervals=observed,
                       address=address, id=address)
    nwbfile.units = units
    add_stimuli(nwbfile, stimuli, line.tick_s)

    # Written beside the target and put in its place whole: a failed export leaves no half file.
    temporary = target.parent / f".{target.stem}.{secrets.token_hex(4)}.partial.nwb"
    try:
        with pynwb.NWBHDF5IO(str(temporary), "w") as io:
            io.write(nwbfile)
        os.replace(temporary, target)
    finally:
        if temporary.exists():
            temporary.unlink()
    return target
