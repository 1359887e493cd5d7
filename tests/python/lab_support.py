"""Helpers shared by the lab layer's tests: a child process that holds a device, and the request log."""
from __future__ import annotations

import contextlib
import subprocess
import sys
from typing import Iterator

WAIT_S = 60.0  # generous: these machines are shared and noisy

# Opens the device with pytrelk (an exclusive flock, as any driver holds it), says so, and keeps
# it until its standard input gives a line or closes.
HOLDER = ("import sys, pytrelk\n"
          "t = pytrelk.Trelk()\n"
          "t.open(sys.argv[1])\n"
          "print('held', flush=True)\n"
          "sys.stdin.readline()\n")


@contextlib.contextmanager
def held_by_child(path: str) -> Iterator[subprocess.Popen]:
    """A child process holding `path` for the length of the block."""
    child = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == "held\n", "the holder could not open the device"
        yield child
    finally:
        release(child)


def release(child: subprocess.Popen) -> None:
    """Lets the holder go and waits for it to end."""
    if child.stdin and not child.stdin.closed:
        try:
            child.stdin.write("\n")
            child.stdin.close()
        except BrokenPipeError:
            pass
    child.wait(timeout=WAIT_S)
    if child.stdout:
        child.stdout.close()


def sent(board) -> list[bytes]:
    """The requests the virtual board received, as whole packets."""
    return [packet for _, packet in board.requests()]


def sent_of_type(board, type_code: int) -> list[bytes]:
    return [packet for t, packet in board.requests() if t == type_code]
