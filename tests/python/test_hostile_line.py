"""Hostile lines and hostile use.

Bytes the board never meant as an answer must not become one, events an earlier program left on
the line are not the next one's, stray bytes behind an answer cost a time-out rather than a wrong
answer, a stray byte in an event stream must not hide the stream's end, a packet followed by
silence reaches the reader while its stream is still due, every length the protocol allows is an
answer, a forked child must be refused rather than hang, and a recording must never replace what is
not a regular file.
"""
import os
import pty
import select
import signal
import stat
import subprocess
import sys
import time

import pytest

import pytrelk
import pytrelk_virtual
from pytrelk import AdcChannel, DacChannel, TeensyStatus
from trelk import events

DEADLINE_S = 30.0


def hex_of(data):
    return " ".join(f"{byte:02x}" for byte in data)


# ---- bytes on the line before a request

def send_and_wait_until_read(board, trelk, capfd, data):
    """Sends `data` unsolicited and returns once the driver's trace shows it read those bytes."""
    capfd.readouterr()
    trelk.debug = True
    board.send_raw(data)
    seen = ""
    deadline = time.monotonic() + DEADLINE_S
    while not any(line.startswith("Rx") and line.endswith(hex_of(data)) for line in seen.splitlines()):
        assert time.monotonic() < deadline, f"the driver never read {hex_of(data)}: {seen!r}"
        time.sleep(0.001)
        seen += capfd.readouterr().err
    trelk.debug = False


# What came in before a request went out, then the board's true answer to it, and a check that
# the command reports that answer. The stray bytes: a whole stale packet with one more byte that
# could start a header (so it is held back until the next bytes come), or just a header's first
# two bytes.
STALE_BEFORE_REQUEST = [
    pytest.param(bytes([0x04, 0x01, 0x00, 0x10]), "refusal", id="stale-success-hides-a-refusal"),
    pytest.param(bytes([0x0C, 0x02, 0x01, 0x23, 0x10]), 0x800, id="stale-reading-with-a-stray-byte"),
    pytest.param(bytes([0x0C, 0x02]), 0x401, id="two-stray-bytes-before-a-reading"),
]


@pytest.mark.parametrize("stray, truth", STALE_BEFORE_REQUEST)
def test_bytes_read_before_a_request_never_answer_it(board, trelk, capfd, stray, truth):
    reading = bytes([0x0C, 0x02, truth >> 8, truth & 0xFF]) if truth != "refusal" else b""
    if reading:
        # The value this reading gives on a clean line.
        board.replace_next_reply_with_bytes(reading)
        expected = trelk.read_voltage(AdcChannel.AOUT0)
    send_and_wait_until_read(board, trelk, capfd, stray)
    if truth == "refusal":
        board.replace_next_reply_with_status(int(TeensyStatus.UnknownCommand))
        with pytest.raises(RuntimeError):
            trelk.set_voltage(DacChannel.AIN0, 1.0)
    else:
        board.replace_next_reply_with_bytes(reading)
        assert trelk.read_voltage(AdcChannel.AOUT0) == expected


def test_a_stray_byte_late_in_a_stream_costs_a_packet_not_its_end_nor_the_next_reply(board, trelk):
    board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
    board.set_event_rate(2000)
    trelk.request_events(0.1)
    got = []
    deadline = time.monotonic() + DEADLINE_S
    while len(got) < 10:
        assert time.monotonic() < deadline, "no events came"
        got += trelk.read_events()
    # 0x13 followed by the next packet's header 0x14 reads as a waveform header 788 bytes long.
    board.send_raw(b"\x13")
    assert board.wait_stream_end(DEADLINE_S)
    # The board has sent its last packet: the driver has only its own bytes to frame.
    assert events.wait_stream_end(trelk, 10.0), "the stream's last packet never counted"
    got += trelk.read_events()
    assert len(got) >= board.counters().events_sent - 2 * 8
    assert trelk.get_teensy_sn() == 0xC0FFEE


# ---- bytes on the line right after an answer

def test_stray_bytes_behind_an_answer_cost_a_time_out_never_a_wrong_answer(board, trelk):
    """The board's Success with a stray byte behind it in the same write, then nothing: exactly what
    a refusal with a byte added before its code looks like (04 01 00 03). The command fails with a
    time-out rather than report a success the board may not have sent; the next one is answered."""
    board.replace_next_reply_with_bytes(bytes([0x04, 0x01, 0x00]) + b"\x03")
    with pytest.raises(RuntimeError, match="^timed out.$"):
        trelk.set_led_intensity(7)
    assert trelk.get_teensy_sn() == 0xC0FFEE


# ---- a packet followed by silence

RAW_BOARD = """
import os, select, sys
master = int(sys.argv[1])
buffer = b""
while True:
    try:
        if select.select([master], [], [], 0.1)[0]:
            buffer += os.read(master, 4096)
    except OSError:
        break
    while len(buffer) >= 2 and len(buffer) >= 2 + (buffer[1] | (buffer[0] & 3) << 8):
        size = 2 + (buffer[1] | (buffer[0] & 3) << 8)
        request, buffer = buffer[:size], buffer[size:]
        if request[0] >> 2 == 2:
            os.write(master, bytes([0x08, 0x03, 1, 12, 5]))
        print(request.hex(), flush=True)
"""


class RawBoard:
    """The board, played by the test on the other side of a pseudo-terminal: a child process takes
    the driver's requests, reports them and answers the firmware-version request (so that the board
    object closes at once; the driver holds the interpreter lock while it waits, so a thread of this
    process could not answer), and the test writes whatever the board is to send."""

    def __init__(self):
        # The slave stays open here as well: while no side has it open, reads of the master fail.
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)
        self.child = subprocess.Popen([sys.executable, "-c", RAW_BOARD, str(self.master)], pass_fds=[self.master],
                                      stdout=subprocess.PIPE)

    def wait_for_request(self):
        """The next request the board received, as hex."""
        ready = select.select([self.child.stdout], [], [], DEADLINE_S)[0]
        assert ready, "the board received no request"
        return self.child.stdout.readline().decode().strip()

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        self.child.kill()
        self.child.wait(DEADLINE_S)
        self.child.stdout.close()
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def raw_board():
    board = RawBoard()
    yield board
    board.close()


def events_within_deadline(trelk, count):
    got = []
    deadline = time.monotonic() + DEADLINE_S
    while len(got) < count:
        assert time.monotonic() < deadline, f"only {len(got)} of {count} events came"
        got += [(e.timestamp, e.address) for e in trelk.read_events()]
        time.sleep(0.001)
    return got


def test_a_packet_followed_by_silence_reaches_the_reader_while_the_stream_is_due(raw_board):
    """One packet at a time, each written only once the one before has been read: none waits for
    the next, the stream's counts follow, and the stream is still running; the last packet, all
    alone, ends it."""
    trelk = pytrelk.Trelk()
    trelk.open(raw_board.path)
    trelk.request_events(10.0)
    assert raw_board.wait_for_request() == "2c022710"
    for i in range(3):
        raw_board.write(bytes([0x14, 0x04, 0x21, i, 0x02, i]))
        assert events_within_deadline(trelk, 2) == [(0x100 + i, 1), (0x200 + i, 0)]
    assert events.stream_state(trelk)["received"] == 6
    assert events.stream_running(trelk)
    raw_board.write(bytes([0x18, 0x02, 0x03, 0x00]))
    assert events_within_deadline(trelk, 1) == [(0x300, 0)]
    assert events.wait_stream_end(trelk, DEADLINE_S)
    del trelk


def test_an_event_packet_with_an_odd_last_byte_is_its_events(raw_board):
    trelk = pytrelk.Trelk()
    trelk.open(raw_board.path)
    trelk.request_events(10.0)
    assert raw_board.wait_for_request() == "2c022710"
    raw_board.write(bytes.fromhex("14 05 e0 05 1f ff aa"))
    assert events_within_deadline(trelk, 2) == [(5, 7), (8191, 0)]
    raw_board.write(bytes.fromhex("18 03 20 01 bb"))
    assert events_within_deadline(trelk, 1) == [(1, 1)]
    assert events.wait_stream_end(trelk, DEADLINE_S)
    del trelk


# ---- every length the protocol allows

def test_a_waveform_with_an_odd_body_is_its_samples(board, trelk):
    board.replace_next_reply_with_bytes(bytes.fromhex("10 03 08 00 ff"))
    assert trelk.acquire_waveform(DacChannel.AIN0, AdcChannel.AOUT0, 1e-3) == pytest.approx([1.65])


def test_a_counter_packet_of_33_bytes_is_its_counts(board, trelk):
    counts = list(range(15)) + [0xFFFF]
    body = b"".join(c.to_bytes(2, "big") for c in counts) + b"\xaa"
    board.replace_next_reply_with_bytes(bytes([0x1C, len(body)]) + body)
    assert list(trelk.read_c2f_output(0.01)) == counts


# ---- what an earlier program left on the line

LEAVES_A_STREAM_RUNNING = """
import os, sys, time, pytrelk
t = pytrelk.Trelk()
t.open(sys.argv[1])
t.request_events(20.0)
while not t.read_events():
    time.sleep(0.01)
os._exit(0)  # killed, say: the board streams on into a line nobody reads
"""


def test_events_an_earlier_program_left_on_the_line_are_not_the_next_ones(board):
    rate = 2000
    board.set_event_rate(rate)
    subprocess.run([sys.executable, "-c", LEAVES_A_STREAM_RUNNING, board.path], check=True, timeout=DEADLINE_S)
    # The board goes on streaming into the line for a while before the next program opens it.
    left_at = board.counters().events_sent
    deadline = time.monotonic() + DEADLINE_S
    while board.counters().events_sent < left_at + rate // 2:
        assert time.monotonic() < deadline, "the board stopped streaming"
        time.sleep(0.01)
    opened = time.monotonic()
    trelk = pytrelk.Trelk()
    trelk.open(board.path)
    trelk.request_events(0.5)
    assert events.wait_stream_end(trelk, DEADLINE_S)
    got = len(trelk.read_events())
    # Only what the board made after this program opened the line (and a packet of slack).
    assert 0 < got <= rate * (time.monotonic() - opened) + 100


# ---- a forked child and the parent's event queue

def run_in_forked_child(call):
    """Runs `call` in a forked child; returns what it reported: "raised: <message>" or "returned"."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            signal.alarm(10)  # a child that hangs is killed, and says nothing; one call takes milliseconds
            try:
                call()
                report = "returned"
            except RuntimeError as error:
                report = f"raised: {error}"
            os.write(write_end, report.encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        report = pipe.read().decode()
    os.waitpid(pid, 0)
    return report


@pytest.mark.parametrize("call", [
    pytest.param(lambda t: t.read_events(), id="read_events"),
    pytest.param(lambda t: events.read_event_array(t), id="read_event_array"),
    pytest.param(lambda t: events.pending_events(t), id="pending_events"),
])
def test_a_forked_child_is_refused_by_the_event_queue_as_by_every_command(board, trelk, call):
    board.set_event_rate(0)
    trelk.request_events(1.0)
    report = run_in_forked_child(lambda: call(trelk))
    assert report.startswith("raised: ") and "forked child" in report, report


# ---- the recorder's destination

@pytest.mark.parametrize("make", [
    pytest.param(lambda path: os.symlink("/dev/null", path), id="symlink-to-a-device"),
    pytest.param(lambda path: os.mkfifo(path), id="fifo"),
])
def test_record_overwrite_never_replaces_what_is_not_a_regular_file(tmp_path, make):
    target = tmp_path / "out.arrows"
    make(target)
    before = os.lstat(target)
    result = subprocess.run([sys.executable, "-m", "trelk", "--virtual", "record", "--duration", "0.2",
                             "-o", str(target), "--overwrite", "--no-progress"],
                            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    after = os.lstat(target)
    assert stat.S_IFMT(after.st_mode) == stat.S_IFMT(before.st_mode), (result.returncode, result.stderr)
    if result.returncode != 0:
        assert len(result.stderr.strip().splitlines()) == 1, result.stderr
