"""Helpers shared by the lab layer's tests: a child process that holds a device, and the request log."""
from __future__ import annotations

import contextlib
import json
import os
import subprocess
import sys
import textwrap
from typing import Iterator

import numpy as np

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


PUBLISHER = """
import fcntl, json, os, sys
path, content = sys.argv[1], bytes.fromhex(sys.stdin.readline())
fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
os.write(fd, content)
os.rename(path + ".tmp", path)
print("published", flush=True)
sys.stdin.readline()
"""


def publish(path, content):
    """A child process that publishes `content` (text or bytes) at `path` and holds the file's flock
    until released."""
    child = subprocess.Popen([sys.executable, "-c", PUBLISHER, str(path)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    data = content.encode() if isinstance(content, str) else content
    child.stdin.write(data.hex() + "\n")
    child.stdin.flush()
    assert child.stdout.readline() == "published\n"
    return child


def record(board, pid, serial_number=0xC0FFEE):
    return json.dumps({"path": board.path, "pty": os.path.realpath(board.path), "pid": pid,
                       "serial_number": serial_number, "firmware": [1, 12, 5],
                       "started_utc": "2024-05-01T12:00:00Z"})


def read_terminal(fd: int) -> bytes:
    """All a pseudo-terminal's other side writes, until it closes its end (reads then fail with EIO)."""
    shown = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: the other side is closed
            return shown
        if not chunk:
            return shown
        shown += chunk


# A dtype with padding, as an aligned record from the driver might have.
DTYPE = np.dtype({"names": ["time", "address"], "formats": ["<u8", "u1"], "offsets": [0, 8], "itemsize": 16})


def events(start, count):
    out = np.zeros(count, DTYPE)
    out["time"] = np.arange(start, start + count, dtype=np.uint64) * 3
    out["address"] = np.arange(start, start + count) % 8
    return out


def run_child(tmp_path, source, *args, **kwargs):
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(source))
    return subprocess.run([sys.executable, str(script), *map(str, args)], capture_output=True, text=True,
                          timeout=WAIT_S, **kwargs)
