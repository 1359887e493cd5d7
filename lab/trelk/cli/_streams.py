"""The command's standard streams: data on stdout, messages on stderr, and neither lost to a closed
descriptor."""
from __future__ import annotations

import contextlib
import errno
import os
import subprocess
import sys
import time
from typing import Iterator, Optional


def keep_standard_streams() -> None:
    """Points closed standard descriptors at /dev/null before anything is opened, and gives
    messages a place to be dropped when standard error is closed.

    A closed descriptor's number would go to the next file opened (the board's device, a virtual
    board's pseudo-terminal), and whatever writes to it at the C level would then write there.
    And with descriptor 2 closed at start Python leaves sys.stderr None, which print() takes as
    standard output: messages would land in the data. They are dropped instead, as cat does."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
            continue
        except OSError as error:
            if error.errno != errno.EBADF:
                continue
        opened = os.open(os.devnull, os.O_RDWR)  # the lowest free number: fd, as those below are open
        if opened != fd:
            os.dup2(opened, fd)
            os.close(opened)
        os.set_inheritable(fd, True)
    if sys.stderr is None:
        sys.stderr = open(os.devnull, "w", encoding="utf-8")


def discard(fd: int) -> None:
    """Points descriptor `fd` at /dev/null: what is still buffered for it goes nowhere instead of
    failing again when the interpreter flushes it on the way out."""
    opened = os.open(os.devnull, os.O_WRONLY)
    if opened != fd:
        os.dup2(opened, fd)
        os.close(opened)


def flush_standard_streams(prog: str, status: int) -> int:
    """Writes out what is still buffered for stdout and stderr, and returns the exit status.

    Left to the interpreter's exit, a reader that has gone (`| head`, `| grep -q`), a full disk or a
    dead log reader on stderr would end the command with "Exception ignored ... BrokenPipeError"
    and status 120, even after it has done its work. A reader gone from stdout is no failure, as
    for a stream cut short by it; a stdout that could not be written is, when nothing failed
    before; stderr that cannot be written changes nothing."""
    stdout = sys.stdout
    if stdout is not None:
        try:
            stdout.flush()
        except BrokenPipeError:
            discard(stdout.fileno())
        except OSError as error:
            discard(stdout.fileno())
            if status == 0:
                say(f"{prog}: cannot write standard output: {error.strerror or error}")
                status = 1
    stderr = sys.stderr
    if stderr is not None:
        try:
            stderr.flush()
        except OSError:
            with contextlib.suppress(OSError, ValueError):
                discard(stderr.fileno())
    return status


def say(message: str) -> None:
    """One line on standard error; dropped when there is none, or it can no longer be written (a
    terminal that has gone, a reader that has left)."""
    stream = sys.stderr
    if stream is None:
        return
    try:
        stream.write(message + "\n")
        stream.flush()
    except (OSError, ValueError):
        pass


# A small program that shows a line with the seconds counting on standard error until its standard
# input (a pipe from us) ends: when we are done, or gone.
_COUNTER = r"""
import os, select, signal, sys, time
signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is for the command that waits
text, start, shown = sys.argv[1], time.monotonic(), 0
while True:
    try:
        os.write(2, f"\r{text}: {shown} s\x1b[K".encode())
    except OSError:
        break
    shown += 1
    ready, _, _ = select.select([0], [], [], max(0.0, start + shown - time.monotonic()))
    if ready:
        break
"""


@contextlib.contextmanager
def counting_wait(prog: str, text: str) -> Iterator[None]:
    """While the block runs: on a terminal, "PROG: TEXT: N s" on one line of standard error with
    the seconds counting; elsewhere that line once, without the count. At the end, the time it
    took.

    pytrelk holds the interpreter lock through a hard reset, so no thread of ours could count
    meanwhile: a small child process counts, and ends when we close its input."""
    stream = sys.stderr
    live = False
    with contextlib.suppress(OSError, ValueError, AttributeError):
        live = stream is not None and stream.isatty()
    counter: Optional[subprocess.Popen[bytes]] = None
    if live:
        with contextlib.suppress(OSError, ValueError):
            stream.flush()
            counter = subprocess.Popen([sys.executable, "-I", "-S", "-c", _COUNTER, f"{prog}: {text}"],
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    if counter is None:
        live = False
        say(f"{prog}: {text}")
    started = time.monotonic()
    try:
        yield
    finally:
        took = time.monotonic() - started
        if counter is not None:
            assert counter.stdin is not None
            counter.stdin.close()
            counter.wait()
        say(f"\r{prog}: {text}: {took:.1f} s\x1b[K" if live else f"{prog}: waited {took:.1f} s")

