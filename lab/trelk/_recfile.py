"""The recording file: an Apache Arrow IPC stream of event batches, written so that it stays
readable whatever stops the writer.

Layout, in stream order:

- the schema: one column per field of the event dtype; its metadata key ``trelk.recording``
  holds the header (JSON: board, versions, start time, settings, the NumPy dtype, ...);
- an empty batch, so that the schema is on disk before the first event;
- one batch per flush, whose custom metadata ``trelk.progress`` holds the running totals
  (events, dropped, elapsed) at that point, and ``trelk.gaps`` the gaps in the time line marked
  since the batch before (a batch may hold no events and only a gap), ``trelk.span`` the least
  and greatest ``time`` of its events (so that a reader can pass over the batches outside a time
  window without decoding them), and ``trelk.commands`` the commands the script sent through the
  board since the batch before (a JSON list of rows: the recording's second table);
- on a clean end, an empty batch whose custom metadata ``trelk.summary`` closes the recording,
  then the stream's end-of-stream marker.

Each message is written body first and its 8-byte prefix last, both with ``pwrite`` at known
offsets. Until the prefix lands, the bytes where it goes read as zeros (a hole past the old end
of the file), and a zero length where a message would start is the end of an Arrow stream. So a
writer killed in the middle of a message leaves a file that readers take as ending before that
message: the last complete batch is the end of the data. A failed write (disk full, file-size
limit) is cut back to the last whole message at once.
"""
from __future__ import annotations

import errno
import fcntl
import json
import logging
import os
import pathlib
import secrets
import stat
from typing import Any, Mapping, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from pytrelk import _lab

FORMAT = "trelk-recording"
# 2: events in time order (header ``sorted_by``), gaps in the time line marked (``trelk.gaps``).
# 3: each batch's time span (``trelk.span``), the commands sent during the recording
#    (``trelk.commands``), the start's tick in the header (``start_time``).
# Version 1 and 2 files read the same, with no gaps, no claim of order, no commands.
FORMAT_VERSION = 3
HEADER_KEY = b"trelk.recording"
PROGRESS_KEY = b"trelk.progress"
GAPS_KEY = b"trelk.gaps"
SUMMARY_KEY = b"trelk.summary"
SPAN_KEY = b"trelk.span"
COMMANDS_KEY = b"trelk.commands"
# Arrow messages are 8-byte aligned: the prefix never straddles a page, so the kernel writes it
# whole or not at all even when the writer is killed in that very call.
_PREFIX = 8

PathLike = Union[str, "os.PathLike[str]"]
log = logging.getLogger("trelk.recording")


def _arrow() -> Any:
    """pyarrow, imported on first use: the rest of the package starts without it."""
    import pyarrow  # type: ignore[import-untyped, unused-ignore]
    import pyarrow.ipc  # type: ignore[import-untyped, unused-ignore]  # noqa: F401

    return pyarrow


class _Collector:
    """A write-only file for pyarrow's stream writer that keeps what it is given, so each
    message can be placed on disk in the order that keeps the file readable."""

    closed = False
    mode = "wb"

    def __init__(self) -> None:
        self._parts: list[bytes] = []
        self._size = 0

    def write(self, data: Any) -> int:
        chunk = bytes(data)
        self._parts.append(chunk)
        self._size += len(chunk)
        return len(chunk)

    def tell(self) -> int:
        return self._size

    def flush(self) -> None:
        pass

    def close(self) -> None:
        self.closed = True

    def writable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def take(self) -> bytes:
        data = b"".join(self._parts)
        self._parts.clear()
        return data


def _busy(target: pathlib.Path) -> OSError:
    holder = _lab.flock_holder_pid(str(target))
    who = f"process {holder}" if holder is not None else "another process"
    return OSError(errno.EBUSY, f"{target} is being recorded by {who}: wait for that recording to end, "
                                f"or choose another name")


def _lock_existing(target: pathlib.Path, mode: int) -> Optional[int]:
    """Locks the recording now at ``target`` the way its writer does, so that it cannot be
    replaced while it is being written; None when there is no regular file there to lock."""
    while True:
        try:
            fd = os.open(target, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            return None  # gone, a symbolic link, or unreadable: no writer of ours holds it
        try:
            opened = os.fstat(fd)
            if not stat.S_ISREG(opened.st_mode):
                os.close(fd)
                return None
            try:
                fcntl.flock(fd, mode | fcntl.LOCK_NB)
            except BlockingIOError:
                raise _busy(target) from None
            try:
                now = os.lstat(target)
            except FileNotFoundError:
                now = None
            if now is not None and (now.st_dev, now.st_ino) == (opened.st_dev, opened.st_ino):
                return fd
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)  # replaced while we looked: look at the new one


_KINDS = {stat.S_IFLNK: "a symbolic link", stat.S_IFIFO: "a FIFO", stat.S_IFCHR: "a character device",
          stat.S_IFBLK: "a block device", stat.S_IFSOCK: "a socket"}


class DestinationExistsError(FileExistsError):
    """The recording's file exists, and overwriting it was not asked for. The message names the
    keyword a script passes; the command line names its own option."""

    def __init__(self, path: pathlib.Path) -> None:
        super().__init__(errno.EEXIST, f"{path} already exists: choose another name, or pass overwrite=True")
        self.path = path


def _refuse_unless_regular(target: pathlib.Path) -> None:
    """Overwriting puts a new file in the name's place: never in place of a link, device or FIFO."""
    try:
        mode = os.lstat(target).st_mode
    except OSError:
        return  # nothing there (or nothing we may look at: creating it will say so)
    if not stat.S_ISREG(mode):
        kind = _KINDS.get(stat.S_IFMT(mode), "not a regular file")
        raise FileExistsError(errno.EEXIST, f"{target} is {kind}: a recording overwrites only a regular file; "
                                            f"choose another name")


def check_destination(path: PathLike, overwrite: bool) -> pathlib.Path:
    """Refuses, before anything starts, a destination that cannot take a new recording."""
    target = pathlib.Path(os.fspath(path))
    if target.is_dir():
        raise IsADirectoryError(errno.EISDIR, f"{target} is a directory: give a file name for the recording")
    if not overwrite and (target.exists() or target.is_symlink()):
        raise DestinationExistsError(target)
    _refuse_unless_regular(target)
    parent = target.parent
    if not parent.is_dir():
        raise FileNotFoundError(errno.ENOENT, f"cannot record to {target}: the directory {parent} does not exist")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise PermissionError(errno.EACCES, f"cannot record to {target}: the directory {parent} is not writable")
    if overwrite:
        fd = _lock_existing(target, fcntl.LOCK_SH)
        if fd is not None:
            os.close(fd)
    return target


_ADVICE = {
    errno.ENOSPC: "the disk is full: free some space",
    errno.EFBIG: "the file reached this process's file-size limit (ulimit -f): raise the limit",
    errno.EDQUOT: "the disk quota is used up: free some space or raise the quota",
}


# What link() says on file systems that have no hard links.
_NO_HARD_LINKS = {errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.ENOSYS, errno.EMLINK}


def _oserror(err: OSError, what: str) -> OSError:
    """The same error, with a message that says what was being done to which file."""
    reason = err.strerror or str(err)
    advice = _ADVICE.get(err.errno or 0)
    return type(err)(err.errno or errno.EIO, f"{what}: {reason}" + (f" ({advice})" if advice else ""))


class RecordingWriter:
    """Writes one recording file. Not thread-safe; one writer per file."""

    def __init__(self, path: PathLike, dtype: npt.DTypeLike, header: dict[str, Any], *,
                 overwrite: bool = False, compress: bool = True) -> None:
        pa = _arrow()
        self.path = check_destination(path, overwrite)
        self.dtype = np.dtype(dtype)
        names = self.dtype.names
        if not names:
            raise TypeError(f"recordings hold structured event records, not {self.dtype}")
        self._names: tuple[str, ...] = names
        full_header = {"format": FORMAT, "format_version": FORMAT_VERSION, **header,
                       "numpy_descr": np.lib.format.dtype_to_descr(self.dtype)}
        fields = [pa.field(name, pa.from_numpy_dtype(self.dtype.fields[name][0])) for name in names]  # type: ignore[index]
        self._schema = pa.schema(fields, metadata={HEADER_KEY: json.dumps(full_header).encode()})
        self._open_stream(overwrite, compress)

    def _open_stream(self, overwrite: bool, compress: bool) -> None:
        """Creates the file (or its replacement) with the schema in ``self._schema`` on disk."""
        pa = _arrow()
        self._sink = _Collector()
        options = pa.ipc.IpcWriteOptions(compression="zstd" if compress else None)
        self._writer = pa.ipc.new_stream(pa.PythonFile(self._sink, mode="w"), self._schema, options=options)
        self._fd = -1
        self._end = 0
        self.closed = False
        self.events = 0
        # The stream writer puts the schema out with the first batch: an empty one brings both.
        self._writer.write_batch(self._empty())
        start = self._sink.take()
        if overwrite:
            self._create_and_replace(start)
        else:
            self._create_new(start)

    def _empty(self) -> Any:
        return _arrow().RecordBatch.from_pylist([], schema=self._schema)

    def _create_temporary(self, mode: int) -> pathlib.Path:
        """A new file beside the destination, locked for this writer from its first moment."""
        for _ in range(100):
            name = self.path.parent / f".{self.path.name}.{secrets.token_hex(4)}.partial"
            try:
                self._fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
            except FileExistsError:
                continue
            except OSError as err:
                raise _oserror(err, f"cannot create the recording {self.path}") from err
            fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return name
        raise FileExistsError(errno.EEXIST, f"cannot create the recording {self.path}: no free temporary name "
                                            f"in {self.path.parent}")

    def _write_start(self, start: bytes, temporary: pathlib.Path) -> None:
        try:
            self._put(start)
        except OSError as err:
            self._discard(temporary)
            raise _oserror(err, f"cannot write the start of the recording {self.path}, so it was not "
                                f"created") from err
        except BaseException:
            self._discard(temporary)
            raise

    def _create_new(self, start: bytes) -> None:
        # The file appears at its name already locked and holding a readable start; a link
        # never replaces a file that appeared since the check.
        temporary = self._create_temporary(0o666)
        self._write_start(start, temporary)
        try:
            os.link(temporary, self.path)
        except FileExistsError as err:
            self._discard(temporary)
            raise DestinationExistsError(self.path) from err
        except OSError as err:
            self._discard(temporary)
            if err.errno not in _NO_HARD_LINKS:
                raise _oserror(err, f"cannot create {self.path}") from err
            self._create_in_place(start)
            return
        os.unlink(temporary)

    def _create_in_place(self, start: bytes) -> None:
        # Without hard links (FAT, some network file systems), the file is created at its name
        # and locked at once; it holds nothing readable until its start is written.
        try:
            self._fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError as err:
            raise DestinationExistsError(self.path) from err
        except OSError as err:
            raise _oserror(err, f"cannot create {self.path}") from err
        self.closed = False
        self._end = 0
        fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self._write_start(start, self.path)

    def _create_and_replace(self, start: bytes) -> None:
        # The old file stays whole until the new one holds a readable start, then the new one
        # takes its name in one step. The old one stays locked meanwhile, and one still being
        # written by another recorder is refused.
        old = _lock_existing(self.path, fcntl.LOCK_EX)
        try:
            if old is None:
                _refuse_unless_regular(self.path)  # put there since the destination was checked
            mode = 0o666
            if old is not None:
                mode = stat.S_IMODE(os.fstat(old).st_mode)
            temporary = self._create_temporary(mode)
            if old is not None:
                os.fchmod(self._fd, mode)  # as it was, whatever the umask
            self._write_start(start, temporary)
            try:
                os.replace(temporary, self.path)
            except OSError as err:
                self._discard(temporary)
                raise _oserror(err, f"cannot write {self.path}") from err
        finally:
            if old is not None:
                os.close(old)

    def _discard(self, name: pathlib.Path) -> None:
        if self._fd >= 0:
            os.close(self._fd)
        self._fd = -1
        self.closed = True
        try:
            os.unlink(name)
        except OSError as error:
            log.warning("could not remove the unfinished recording %s: %s", name, error.strerror)

    def _put(self, message: bytes) -> None:
        """Appends whole messages: body first, then the prefix that makes them visible."""
        offset = self._end
        view = memoryview(message)
        try:
            done = _PREFIX
            while done < len(view):
                done += os.pwrite(self._fd, view[done:], offset + done)
            os.pwrite(self._fd, view[:_PREFIX], offset)
        except OSError:
            # Cut a half-written message away, so the file ends on a message boundary even
            # when the prefix region is no longer a hole (a rewrite after an earlier failure).
            try:
                os.ftruncate(self._fd, offset)
            except OSError as error:  # the write's own failure is the one raised
                log.debug("cutting %s back to its last whole message failed: %s", self.path, error.strerror)
            raise
        self._end = offset + len(message)

    @property
    def size(self) -> int:
        """Bytes of the file written so far."""
        return self._end

    def write(self, events: npt.NDArray[Any], progress: dict[str, Any],
              gaps: Sequence[Mapping[str, object]] = (), commands: Sequence[Mapping[str, object]] = ()) -> None:
        """Appends one batch of events, with the running totals that a crash file keeps, the
        gaps marked and the commands sent since the last batch."""
        if self.closed:
            raise ValueError(f"recording {self.path} is closed")
        pa = _arrow()
        batch = pa.record_batch([pa.array(np.ascontiguousarray(events[name])) for name in self._names],
                                schema=self._schema)
        custom = {PROGRESS_KEY: json.dumps(progress).encode()}
        if gaps:
            custom[GAPS_KEY] = json.dumps(list(gaps)).encode()
        if len(events) and "time" in self._names:
            times = events["time"]
            custom[SPAN_KEY] = json.dumps([int(times.min()), int(times.max())]).encode()
        if commands:
            custom[COMMANDS_KEY] = json.dumps(list(commands)).encode()
        self._writer.write_batch(batch, custom_metadata=custom)
        message = self._sink.take()
        try:
            self._put(message)
        except OSError as err:
            raise _oserror(err, f"writing {self.path} after {self.events} events") from err
        self.events += len(events)

    def close(self, summary: Optional[dict[str, Any]]) -> None:
        """Ends the file: with a summary, the recording reads as ended cleanly; without one
        (the disk is full) the file is left as a crash would leave it. Idempotent."""
        if self.closed:
            return
        self.closed = True
        try:
            if summary is not None:
                self._writer.write_batch(self._empty(),
                                         custom_metadata={SUMMARY_KEY: json.dumps(summary).encode()})
                self._writer.close()
                self._put(self._sink.take())
            os.fsync(self._fd)
        except OSError as err:
            raise _oserror(err, f"closing {self.path}") from err
        finally:
            os.close(self._fd)
            self._fd = -1

    def abandon(self) -> None:
        """Lets go of the file as it is (after a failed write); what is on disk stays readable."""
        if not self.closed:
            self.closed = True
            os.close(self._fd)
            self._fd = -1
