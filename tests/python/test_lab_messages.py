"""What the lab layer tells a script, and how: the waits that take a while are log records (never
prints from inside the library), and a message that points at an option names the one of the
interface in use (a keyword for a script, a command-line option for the shell)."""
import logging
import subprocess
import sys

import pytest

import pytrelk
import pytrelk_virtual
import trelk
from lab_support import WAIT_S, held_by_child, sent_of_type
from trelk.recording import record

RESET_REQUEST = 1


def test_a_busy_device_tells_a_script_to_wait_with_lock_timeout(board):
    with held_by_child(board.path) as child:
        with pytest.raises(trelk.BoardBusyError) as error:
            trelk.Board(board.path, lock_timeout=0.1, on_wait=lambda message: None)
    message = str(error.value)
    assert message.startswith(f"{board.path} is held by pid {child.pid} (python") and "after waiting 0.1 s" in message
    assert message.endswith("wait longer for it (lock_timeout=SECONDS, or None to wait as long as it takes)")
    assert "--lock-timeout" not in message
    assert (error.value.path, error.value.pids, error.value.waited) == (board.path, [child.pid], 0.1)


def refusal(device, path):
    """What record() raises for `path`; the device is let go on return (a traceback kept would hold it)."""
    opened = pytrelk.Trelk()
    opened.open(device)
    try:
        record(opened, 0.1, path)
    except FileExistsError as error:
        return str(error)
    return "nothing raised"


def test_an_existing_recording_file_names_overwrite_for_the_interface_in_use(board, tmp_path):
    existing = tmp_path / "old.arrows"
    existing.write_bytes(b"precious")
    assert "overwrite=True" in refusal(board.path, existing) and "--overwrite" not in refusal(board.path, existing)
    result = subprocess.run([sys.executable, "-m", "trelk", "record", board.path, "--duration", "0.1", "-o",
                             str(existing)], capture_output=True, text=True, timeout=WAIT_S)
    assert result.returncode == 1
    assert result.stderr == f"trelk record: {existing} already exists: choose another name, or add --overwrite\n"
    assert existing.read_bytes() == b"precious"


class Snapshots(logging.Handler):
    """Each record of the lab layer, with the reset requests the board had received when it was made."""

    def __init__(self, board):
        super().__init__(logging.DEBUG)
        self.board = board
        self.seen = []

    def emit(self, record):
        self.seen.append((record.name, record.levelno, record.getMessage(),
                          len(sent_of_type(self.board, RESET_REQUEST))))


def test_a_hard_reset_logs_that_it_waits_before_waiting_and_prints_nothing(capfd):
    """A hard reset holds the script for about ten seconds: a record says so before the reset
    request goes out, and another tells how it ended."""
    logger = logging.getLogger("trelk")
    with pytrelk_virtual.VirtualBoard() as virtual:
        handler = Snapshots(virtual)
        logger.addHandler(handler)
        level = logger.level
        logger.setLevel(logging.INFO)
        try:
            with trelk.Board(virtual.path) as board:
                assert board.reset(kind="hard").name == "Success"
        finally:
            logger.removeHandler(handler)
            logger.setLevel(level)
    assert capfd.readouterr() == ("", "")
    (first_name, first_level, first, resets_before), (_, last_level, last, resets_after) = handler.seen
    assert (first_name, first_level, last_level) == ("trelk.board", logging.INFO, logging.INFO)
    assert first == f"hard reset of {virtual.path}: waiting about 10 s for the Teensy to restart"
    assert (resets_before, resets_after) == (0, 1)
    assert last.startswith(f"hard reset of {virtual.path}: Success after ")
    assert 10.0 <= float(last.rsplit(" ", 2)[1]) < 10.0 + WAIT_S
