"""The virtual board driven from Python, talked to by a plain client over its pty, and the
trelk-virtual-board command as a user runs it."""
import datetime
import fcntl
import json
import os
import pathlib
import select
import signal
import stat
import subprocess
import sysconfig
import time
import tty

import pytest

import pytrelk_virtual

DEADLINE_S = 10.0
VERSION_REQUEST = bytes([0x08, 0x00])
SERIAL_REQUEST = bytes([0x3C, 0x00])


class RawClient:
    """Opens the device as a driver does and exchanges whole packets by hand."""

    def __init__(self, path):
        assert stat.S_ISCHR(os.stat(path).st_mode)
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
        tty.setraw(self.fd)
        self.buffer = b""

    def close(self):
        os.close(self.fd)

    def packet(self):
        deadline = time.monotonic() + DEADLINE_S
        while True:
            if len(self.buffer) >= 2:
                total = 2 + (((self.buffer[0] & 3) << 8) | self.buffer[1])
                if len(self.buffer) >= total:
                    packet, self.buffer = self.buffer[:total], self.buffer[total:]
                    return packet
            left = deadline - time.monotonic()
            assert left > 0, "no complete packet before the deadline"
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 4096)
                assert chunk, "the device hung up"
                self.buffer += chunk

    def exchange(self, request):
        os.write(self.fd, request)
        return self.packet()


@pytest.fixture
def client(board):
    raw = RawClient(board.path)
    yield raw
    raw.close()


def test_board_serves_its_identity_on_its_path(board, client):
    assert os.path.islink(board.path)
    assert board.present
    assert client.exchange(VERSION_REQUEST) == bytes([0x08, 0x03, 1, 12, 5])
    assert client.exchange(SERIAL_REQUEST) == bytes([0x20, 0x04, 0x00, 0xC0, 0xFF, 0xEE])
    board.set_firmware_version(2, 3, 4)
    assert client.exchange(VERSION_REQUEST) == bytes([0x08, 0x03, 2, 3, 4])


def test_constructor_options_and_close():
    board = pytrelk_virtual.VirtualBoard(seed=3, serial_number=258, firmware_version=(9, 8, 7))
    path = board.path
    raw = RawClient(path)
    try:
        assert raw.exchange(SERIAL_REQUEST) == bytes([0x20, 0x04, 0, 0, 1, 2])
        assert raw.exchange(VERSION_REQUEST) == bytes([0x08, 0x03, 9, 8, 7])
    finally:
        raw.close()
    board.close()
    board.close()
    assert not board.present
    assert not os.path.lexists(path)
    assert board.path == path
    with pytest.raises(RuntimeError, match="closed"):
        board.requests()
    with pytest.raises(ValueError):
        pytrelk_virtual.VirtualBoard(firmware_version=(1, 2, 256))


def test_request_log_and_model_state(board, client):
    set_voltage = bytes([0x0C, 0x03, 0x01, 0x1C, 5])
    assert client.exchange(set_voltage) == bytes([0x04, 0x01, 0])
    assert client.exchange(bytes([0x18, 0x01, 200])) == bytes([0x04, 0x01, 0])
    assert board.wait_for_requests(2, timeout_s=DEADLINE_S)
    assert board.requests() == [(3, set_voltage), (6, bytes([0x18, 0x01, 200]))]
    assert board.dac_code(5) == 284
    assert board.led_intensity() == 200
    assert board.counters().requests == 2
    board.clear_requests()
    assert board.requests() == []
    assert not board.wait_for_requests(1, timeout_s=0.0)


def test_faults(board, client):
    board.replace_next_reply_with_status(6)
    assert client.exchange(VERSION_REQUEST) == bytes([0x04, 0x01, 6])
    board.drop_next_reply()
    os.write(client.fd, VERSION_REQUEST)
    assert client.exchange(SERIAL_REQUEST)[0] == 0x20
    board.send_raw(bytes([0x24, 0x00]))
    assert client.packet() == bytes([0x24, 0x00])


def test_hard_reset_comes_back_with_the_new_serial(board):
    board.set_serial_number_after_restart(0x01020304)
    raw = RawClient(board.path)
    try:
        assert raw.exchange(bytes([0x04, 0x01, 1])) == bytes([0x04, 0x01, 7])
    finally:
        raw.close()  # as a driver lets go on HardResetImminent
    assert board.wait_generation(2, timeout_s=DEADLINE_S)
    raw = RawClient(board.path)
    try:
        assert raw.exchange(SERIAL_REQUEST) == bytes([0x20, 0x04, 1, 2, 3, 4])
    finally:
        raw.close()


COMMAND = os.path.join(sysconfig.get_path("scripts"), "trelk-virtual-board")


class Command:
    """trelk-virtual-board in a child process, from its first line of output (the device path) on."""

    def __init__(self, *args):
        assert os.access(COMMAND, os.X_OK), "pip install . installs the command"
        self.child = subprocess.Popen([COMMAND, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.child.stdout], [], [], DEADLINE_S)
        assert ready, "no device path before the deadline"
        self.path = self.child.stdout.readline().decode().strip()
        assert self.path, self.stop_and_read_errors()

    @property
    def pid(self):
        return self.child.pid

    def stop_and_read_errors(self):
        if self.child.poll() is None:
            self.child.kill()
        _, errors = self.child.communicate(timeout=DEADLINE_S)
        return errors.decode()

    def close(self):
        # Stopped as a user stops it, so that it cleans up after itself; killed only if it hangs.
        if self.child.poll() is None:
            self.child.terminate()
            try:
                self.child.wait(timeout=DEADLINE_S)
            except subprocess.TimeoutExpired:
                self.child.kill()
        self.child.communicate(timeout=DEADLINE_S)


@pytest.fixture
def boards_dir(tmp_path, monkeypatch):
    """A runtime directory of this test's own, so that announcements land where it can see them
    (the commands it starts inherit the environment)."""
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    return runtime / "trelk" / "boards"


@pytest.fixture
def command(boards_dir):
    """Starts trelk-virtual-board; each test's commands announce themselves in its own directory."""
    started = []

    def start(*args):
        started.append(Command(*args))
        return started[-1]

    yield start
    for c in started:
        c.close()


def lock_is_free(path):
    """What a reader of the boards directory finds out: a free lock means the board is gone."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def announcements(directory, pid):
    return sorted(directory.glob(f"{pid}-*.json")) if directory.exists() else []


def test_installed_command_serves_until_interrupted(command):
    board = command("--serial", "7")
    raw = RawClient(board.path)
    try:
        assert raw.exchange(VERSION_REQUEST) == bytes([0x08, 0x03, 1, 12, 5])
        assert raw.exchange(SERIAL_REQUEST) == bytes([0x20, 0x04, 0, 0, 0, 7])
    finally:
        raw.close()
    board.child.send_signal(signal.SIGINT)
    assert board.child.wait(timeout=DEADLINE_S) == 0
    assert not os.path.lexists(board.path)


@pytest.mark.parametrize("text, serial", [("010", 10), ("08", 8), ("0x1F", 31), ("0X0a", 10), ("4294967295", 0xFFFFFFFF)])
def test_serial_numbers_are_decimal_or_hex_never_octal(command, text, serial):
    board = command("--serial", text)
    raw = RawClient(board.path)
    try:
        assert raw.exchange(SERIAL_REQUEST) == bytes([0x20, 0x04]) + serial.to_bytes(4, "big")
    finally:
        raw.close()


@pytest.mark.parametrize("args, message", [
    (["--event-rate", "fast"], "--event-rate needs a number of events per second from 0 to 1e8, such as 20000 "
                               "(0: as fast as the device carries them)"),
    (["--event-rate", "-1"], "--event-rate needs a number of events per second from 0 to 1e8"),
    (["--event-rate"], "--event-rate needs a number of events per second from 0 to 1e8"),
    (["--serial", "0x1z"], "--serial needs a whole number from 0 to 4294967295 (decimal, or hex after 0x), not '0x1z'"),
    (["--bogus"], "unknown argument --bogus"),
])
def test_a_bad_argument_is_told_first_with_the_usage_lines_and_nothing_starts(args, message):
    """The message leads and is followed by the usage lines only: with the whole help after it, it
    would be scrolled off a small terminal."""
    result = subprocess.run([COMMAND, *args], capture_output=True, text=True, timeout=DEADLINE_S)
    assert (result.returncode, result.stdout) == (2, "")
    first, *rest = result.stderr.splitlines()
    assert first.startswith(f"trelk-virtual-board: {message}"), result.stderr
    assert rest[0].startswith("usage: trelk-virtual-board [--seed N]") and "--event-rate R" in result.stderr
    assert rest[-1] == "(trelk-virtual-board --help says what each option takes)" and len(rest) <= 4, result.stderr


def test_a_killed_command_leaves_an_announcement_that_readers_see_as_stale(command, boards_dir):
    board = command("--serial", "0x2A")
    [file] = announcements(boards_dir, board.pid)
    assert stat.S_IMODE(os.stat(boards_dir).st_mode) == 0o700
    content = json.loads(file.read_text())
    started = datetime.datetime.fromisoformat(content.pop("started_utc"))
    assert started.utcoffset() == datetime.timedelta(0)
    assert abs(datetime.datetime.now(datetime.timezone.utc) - started) < datetime.timedelta(minutes=10)
    assert content == {"path": board.path, "pty": os.path.realpath(board.path), "pid": board.pid,
                       "serial_number": 42, "firmware": [1, 12, 5]}
    assert content["pty"].startswith("/dev/pts/")
    assert not lock_is_free(file)

    board.child.kill()
    board.child.wait(timeout=DEADLINE_S)
    assert file.exists() and lock_is_free(file)


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE],
                         ids=lambda s: signal.Signals(s).name)
def test_command_cleans_up_on_every_stop_signal(command, boards_dir, tmp_path, stop):
    link = tmp_path / "ttyBOARD"
    board = command("--link", str(link))
    assert board.path == str(link)
    [file] = announcements(boards_dir, board.pid)
    private = os.path.dirname(os.readlink(link))
    raw = RawClient(board.path)
    try:
        assert raw.exchange(VERSION_REQUEST) == bytes([0x08, 0x03, 1, 12, 5])
    finally:
        raw.close()
    board.child.send_signal(stop)
    assert board.child.wait(timeout=DEADLINE_S) == 0
    assert not os.path.lexists(link)
    assert not file.exists()
    assert not os.path.exists(private)


@pytest.mark.parametrize("existing", ["symlink", "dangling symlink", "file", "directory"])
def test_command_never_takes_over_an_existing_path(tmp_path, boards_dir, existing):
    link = tmp_path / "ttyBOARD"
    target = tmp_path / "someone-elses"
    target.write_text("theirs")
    if existing == "symlink":
        link.symlink_to(target)
    elif existing == "dangling symlink":
        link.symlink_to(tmp_path / "missing")
    elif existing == "file":
        link.write_text("theirs")
    else:
        link.mkdir()
    before = os.lstat(link)
    run = subprocess.run([COMMAND, "--link", str(link)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert run.stdout == ""
    assert str(link) in run.stderr and "exists" in run.stderr, run.stderr
    after = os.lstat(link)
    assert (after.st_ino, after.st_mode, after.st_mtime_ns) == (before.st_ino, before.st_mode, before.st_mtime_ns)
    assert target.read_text() == "theirs"
    assert announcements(boards_dir, "*") == []


def test_python_board_announces_itself_while_it_runs(boards_dir):
    with pytrelk_virtual.VirtualBoard(serial_number=5) as board:
        file = pathlib.Path(board.published_file)
        assert file.parent == boards_dir and file.name.startswith(f"{os.getpid()}-")
        content = json.loads(file.read_text())
        assert (content["path"], content["pty"], content["pid"], content["serial_number"], content["firmware"]) == (
            board.path, os.path.realpath(board.path), os.getpid(), 5, [1, 12, 5])
        assert not lock_is_free(file)

        board.set_serial_number(6)
        board.set_firmware_version(2, 0, 0)
        content = json.loads(file.read_text())
        assert (content["serial_number"], content["firmware"]) == (6, [2, 0, 0])

        # A restart brings a new pty, and the announcement follows it.
        raw = RawClient(board.path)
        try:
            assert raw.exchange(bytes([0x04, 0x01, 1])) == bytes([0x04, 0x01, 7])
        finally:
            raw.close()
        assert board.wait_generation(2, timeout_s=DEADLINE_S)
        content = json.loads(file.read_text())
        assert content["pty"] == os.path.realpath(board.path)
        assert not lock_is_free(file)
        assert announcements(boards_dir, "*") == [file]
    assert not file.exists()

    with pytrelk_virtual.VirtualBoard(publish=False) as quiet:
        assert quiet.published_file is None
        assert announcements(boards_dir, "*") == []


def test_a_board_that_cannot_be_announced_runs_and_warns(boards_dir, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    boards_dir.parent.symlink_to(elsewhere)  # .../run/trelk: not a directory of our own
    with pytest.warns(RuntimeWarning, match="not announced.*symbolic link"):
        board = pytrelk_virtual.VirtualBoard()
    with board:
        assert board.published_file is None
        raw = RawClient(board.path)
        try:
            assert raw.exchange(VERSION_REQUEST) == bytes([0x08, 0x03, 1, 12, 5])
        finally:
            raw.close()
    assert list(elsewhere.iterdir()) == []
