"""The loop behind Board.sweep: check everything, open the file, then set, settle, measure and write
one point after another, with a progress bar on a terminal."""
from __future__ import annotations

import contextlib
import datetime
import json
import logging
import math
import socket
import sys
import time
from typing import TYPE_CHECKING, Any, Callable, Mapping, Optional, Sequence, TextIO

import pytrelk

from . import _recfile
from ._recfile import PathLike
from ._signals import SignalStop
from ._sweepfile import SweepWriter, schema
from .sweep import MAX_POINTS, Interrupted, Measure, Setting, SweepSummary

if TYPE_CHECKING:
    from .board import Board

log = logging.getLogger("trelk.sweep")

MAX_SETTLE_S = 3600.0
OnPoint = Callable[[dict[str, object]], None]

BASE_COLUMNS = [("point", "int32"), ("value", "float64"), ("set", "float64"), ("elapsed_s", "float64")]


def _utc_now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")


class ProgressBar:
    """A rich progress bar of the points on a terminal, redrawn after each point (no thread of its
    own: the sweep's thread draws it). Nothing at all when switched off; a terminal that goes away
    costs the bar, not the sweep."""

    def __init__(self, enabled: bool, total: int, stream: Optional[TextIO] = None) -> None:
        self._bar: Any = None
        self._task: Any = None
        if not enabled:
            return
        from rich.console import Console
        from rich.progress import (BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn,
                                   TimeRemainingColumn)

        stream = stream or sys.stderr
        terminal = False
        with contextlib.suppress(OSError, ValueError, AttributeError):
            terminal = stream.isatty()
        # On a terminal the bar is redrawn in place (whatever TERM says); asked for elsewhere, rich
        # writes its last state once, without colours.
        console = Console(file=stream, force_terminal=terminal or None, highlight=False)
        self._bar = Progress(TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
                             TextColumn("points"), TimeElapsedColumn(), TextColumn("left"), TimeRemainingColumn(),
                             console=console, auto_refresh=False, redirect_stdout=False, redirect_stderr=False)
        self._task = self._bar.add_task("sweep", total=total)
        self._guarded(self._bar.start)

    def _guarded(self, action: Callable[[], object]) -> None:
        if self._bar is None:
            return
        try:
            action()
        except (OSError, ValueError):
            # The terminal went away (hung up, closed): the sweep goes on without its bar.
            self._bar = None

    def show(self, done: int, description: str) -> None:
        if self._bar is not None:
            self._guarded(lambda: self._bar.update(self._task, completed=done, description=description))
            self._guarded(self._bar.refresh)

    def close(self) -> None:
        self._guarded(self._bar.stop if self._bar is not None else (lambda: None))
        self._bar = None


def _shown(value: float, unit: str) -> str:
    return f"{value:g} {unit}".rstrip()


def _settle(seconds: float, stop: SignalStop) -> None:
    deadline = time.monotonic() + seconds
    while stop.received is None:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.1))


def _checked_values(setting: Setting, values: Sequence[float]) -> list[float]:
    if isinstance(values, (str, bytes)):
        raise ValueError(f"sweep values {values!r} are text: give a list of numbers, or trelk.sweep.steps(...)")
    points = list(values)
    if not points:
        raise ValueError("a sweep needs at least one value")
    if len(points) > MAX_POINTS:
        raise ValueError(f"{len(points)} points are too many for one sweep: give at most {MAX_POINTS}")
    checked = []
    for i, value in enumerate(points):
        try:
            checked.append(setting.check(value))
        except ValueError as error:
            raise ValueError(f"sweep point {i}: {error}") from None
    return checked


def run(board: "Board", setting: Setting, values: Sequence[float], measures: Sequence[Measure], path: PathLike, *,
        settle_seconds: float = 0.0, overwrite: bool = False, metadata: Optional[Mapping[str, object]] = None,
        progress: Optional[bool] = None, on_point: Optional[OnPoint] = None, compress: bool = True) -> SweepSummary:
    """Board.sweep: steps `setting` through `values`, measuring at each point, into the file `path`.

    Every value is checked before anything is set (ValueError names the point), the file before
    the board is touched (as a recording's: not there unless `overwrite`). `progress`: a bar on
    standard error, None shows it when that is a terminal. `on_point` is called with each point's
    row once it is on disk. Ctrl-C (or SIGTERM, SIGHUP) ends the sweep at the next check and drops
    the point in hand (stop_reason "interrupted"). A failure of the board, or an exception from
    `on_point`, closes the file with the points done (stop_reason "failed") and is raised; a
    failed write (disk full) leaves the file as a crash would, every finished point in it."""
    if not isinstance(setting, Setting):
        raise ValueError(f"{setting!r} is not a sweep setting: give trelk.sweep.Voltage(...), Current(...) or Led()")
    measures = list(measures)
    if not measures or not all(isinstance(m, Measure) for m in measures):
        raise ValueError("give the sweep at least one measure: trelk.sweep.Spikes(...), C2F(...), Reading(...) "
                         "or Waveform(...)")
    points = _checked_values(setting, values)
    if isinstance(settle_seconds, bool) or not isinstance(settle_seconds, (int, float)) \
            or not 0 <= settle_seconds <= MAX_SETTLE_S:
        raise ValueError(f"settle time {settle_seconds!r} s is out of range: give 0 to {MAX_SETTLE_S:g} s")
    try:
        user = json.loads(json.dumps(dict(metadata or {})))
    except (TypeError, ValueError) as err:
        raise ValueError(f"metadata must be JSON-serialisable: {err}") from None
    target = _recfile.check_destination(path, overwrite)
    for measure in measures:
        measure.check(board)
    columns = BASE_COLUMNS + [column for measure in measures for column in measure.columns()]
    settings = board.settings()
    header = {
        "board": {"device": settings["device"], "serial_number": settings["serial_number"],
                  "firmware_version": settings["firmware_version"]},
        "module_version": list(pytrelk.get_version()),
        "host": socket.gethostname(),
        "start_utc": _utc_now(),
        "sweep": {"setting": setting.describe(), "values": points, "settle_s": float(settle_seconds),
                  "measures": [measure.describe() for measure in measures]},
        "settings": dict(settings),
        "user": user,
    }
    writer = SweepWriter(target, schema(columns, header), overwrite=overwrite, compress=compress)
    if progress is None:
        progress = False
        with contextlib.suppress(OSError, ValueError, AttributeError):
            progress = sys.stderr is not None and sys.stderr.isatty()
    bar = ProgressBar(progress, len(points))
    started = time.monotonic()
    reason, failure = "completed", None
    try:
        with SignalStop() as stop:
            for i, value in enumerate(points):
                if stop.received is not None:
                    reason = "interrupted"
                    break
                bar.show(i, f"{setting.label} {_shown(value, setting.unit)}")
                actual = setting.apply(board, value)
                _settle(float(settle_seconds), stop)
                if stop.received is not None:
                    reason = "interrupted"
                    break
                row: dict[str, object] = {"point": i, "value": value, "set": actual,
                                          "elapsed_s": round(time.monotonic() - started, 6)}
                try:
                    for measure in measures:
                        row.update(measure.take(board, lambda: stop.received is not None))
                except Interrupted:
                    reason = "interrupted"
                    break
                writer.append(row)
                bar.show(i + 1, f"{setting.label} {_shown(value, setting.unit)}")
                if on_point is not None:
                    on_point(row)
    except OSError:
        writer.abandon()  # the disk is full or gone: the file stays as a crash would leave it
        raise
    except BaseException as error:
        reason, failure = ("interrupted" if isinstance(error, KeyboardInterrupt) else "failed"), error
        raise
    finally:
        bar.close()
        if not writer.closed:
            elapsed = time.monotonic() - started
            summary: dict[str, Any] = {"stop_reason": reason, "points": writer.rows, "planned": len(points),
                                       "end_utc": _utc_now(), "elapsed_s": round(elapsed, 6)}
            if failure is not None:
                summary["error"] = f"{type(failure).__name__}: {failure}"
            try:
                summary["settings_at_end"] = dict(board.settings())
            except Exception as error:  # the board that failed the sweep may not answer either
                log.debug("no settings at the end of the sweep: %s", error)
            writer.close(summary)
    log.info("sweep %s: %d of %d points (%s)", target, writer.rows, len(points), reason)
    return SweepSummary(target, writer.rows, len(points), reason, round(time.monotonic() - started, 6))
