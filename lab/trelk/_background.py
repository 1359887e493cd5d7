"""A recording that runs in a thread of its own while the script drives the board: what
``trelk.Board.recording`` returns.

The recorder's thread spends its time in calls that let go of the interpreter (waiting for the
stream's end, taking events out of the driver's queue), so the script's thread runs freely; the
driver receives events without the interpreter either. Every command the script sends through
the Board meanwhile is logged (a CommandLog) and goes to the file with the next batch.
"""
from __future__ import annotations

import logging
import sys
import threading
import time
from types import TracebackType
from typing import TYPE_CHECKING, Any, Collection, Mapping, Optional

from ._cmdlog import CommandLog
from ._recorder import RecordingStopped, RecordingSummary, _Progress, _Recorder
from .recording import MAX_DURATION_S, PathLike, check_duration, open_recording

if TYPE_CHECKING:
    from ._board_recording import Recordable

log = logging.getLogger("trelk.recording")

# How long the start waits for the recorder's first request to go out.
START_TIMEOUT_S = 30.0


class _ThreadStop:
    """Ends the recorder's loop from another thread: ``received`` set, with the stop reason."""

    def __init__(self) -> None:
        self.received: Optional[int] = None
        self.reason = "completed"

    def set(self, reason: str) -> None:
        if self.received is None:
            self.reason = reason
            self.received = 0

    def __enter__(self) -> "_ThreadStop":
        return self

    def __exit__(self, *exc: object) -> None:
        pass


class BackgroundRecording:
    """A recording running while a ``with`` block runs (see Board.recording). ``path``; ``running``;
    ``summary`` once it has ended; ``mark(label, **data)`` notes a moment of the script's own in
    the command table; ``stop()`` ends it early; ``wait(timeout)`` waits for it to end."""

    def __init__(self, board: "Recordable", path: PathLike, *, seconds: Optional[float], overwrite: bool,
                 request_chunk_s: float, metadata: Optional[Mapping[str, object]],
                 settings: Mapping[str, object], known: Collection[str], compress: bool, snapshot: bool) -> None:
        self._board = board
        self._path = path
        self._seconds = None if seconds is None else check_duration(seconds, "seconds")
        self._options: dict[str, Any] = dict(overwrite=overwrite, request_chunk_s=request_chunk_s,
                                             metadata=metadata, settings=settings, compress=compress,
                                             snapshot=snapshot, known=known)
        self._stop = _ThreadStop()
        self._thread: Optional[threading.Thread] = None
        self._recorder: Optional[_Recorder] = None
        self._log: Optional[CommandLog] = None
        self._summary: Optional[RecordingSummary] = None
        self._failure: Optional[BaseException] = None

    # ---- life

    def start(self) -> "BackgroundRecording":
        """Checks everything, creates the file and starts recording; returns once the board has
        been asked for events, so that what the script does from then on is in the file."""
        if self._thread is not None:
            raise RuntimeError("this recording has already been started")
        trelk = self._board.trelk
        opened = open_recording(trelk, self._seconds, self._path, **self._options)
        self._log = CommandLog(trelk, opened.start_host_s)
        self._recorder = _Recorder(trelk, opened.writer, self._seconds or MAX_DURATION_S, opened.chunk_s,
                                   _Progress(False, sys.stderr), commands=self._log)
        self._board._attach_command_log(self._log)
        self._thread = threading.Thread(target=self._run, name=f"trelk recording {opened.writer.path}",
                                        daemon=True)
        self._thread.start()
        deadline = time.monotonic() + START_TIMEOUT_S
        while not self._recorder.first_request.wait(0.05):
            if not self._thread.is_alive() or time.monotonic() > deadline:
                break
        if not self._thread.is_alive():
            self._finish()
        return self

    def _run(self) -> None:
        assert self._recorder is not None
        try:
            self._summary = self._recorder.run(self._stop)
        except RecordingStopped as stopped:
            self._summary = stopped.summary
            self._failure = stopped
        except BaseException as err:  # handed to the script's thread when the block ends
            self._failure = err

    def stop(self, reason: str = "completed") -> Optional[RecordingSummary]:
        """Ends the recording (the file is closed with its summary) and returns its summary.
        Raises RecordingStopped if the disk or the board failed it meanwhile."""
        self._stop.set(reason)
        return self._finish()

    def _finish(self) -> Optional[RecordingSummary]:
        if self._log is not None:
            self._board._detach_command_log(self._log)
        if self._thread is not None:
            self._thread.join()
        if self._log is not None:
            self._log.close()
        failure, self._failure = self._failure, None
        if failure is not None:
            raise failure
        return self._summary

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until the recording has ended (its ``seconds`` reached, or a failure); True then,
        False when ``timeout`` passed first."""
        if self._thread is None:
            return True
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def __enter__(self) -> "BackgroundRecording":
        return self.start() if self._thread is None else self

    def __exit__(self, kind: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        if value is None:
            self.stop()
            return
        try:
            self.stop("interrupted")
        except RecordingStopped as stopped:
            log.warning("%s", stopped)  # the block's own exception is the one that goes on

    # ---- what it tells

    @property
    def path(self) -> Any:
        return self._recorder.writer.path if self._recorder is not None else self._path

    @property
    def running(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    @property
    def summary(self) -> Optional[RecordingSummary]:
        """What the file holds, once the recording has ended; None before."""
        return self._summary

    @property
    def commands_logged(self) -> int:
        return self._log.count if self._log is not None else 0

    def mark(self, label: str, **data: object) -> None:
        """Notes a moment of the script's own (an external stimulus, a change of condition) in the
        command table, as a row ``command`` "mark" with ``args`` {"label": label, **data}."""
        if self._log is None or not self.running:
            raise RuntimeError("the recording is not running: mark() notes moments while it runs")
        now = time.monotonic()
        self._log.add("mark", {"label": label, **data}, now, now)
