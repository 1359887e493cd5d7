"""Hostile lines and hostile use.

Bytes the board never meant as an answer must not become one, stray bytes behind an answer must
not hide it, a stray byte in an event stream must not hide the stream's end, a forked child must
be refused rather than hang, and a recording must never replace what is not a regular file.
"""
import os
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

# The board's whole answer with one or two stray bytes behind it in the same write; nothing more
# comes. The answer is all there is: the command returns it, once the line has gone quiet.
REPLY_THEN_STRAY = [
    pytest.param(bytes([0x04, 0x01, 0x00]), b"\xff", lambda t: t.set_led_intensity(7), None, id="status-then-ff"),
    pytest.param(bytes([0x0C, 0x02, 0x08, 0x00]), b"\x04", lambda t: t.read_voltage(AdcChannel.AOUT0), 0x800,
                 id="reading-then-a-byte-that-could-start-a-status"),
    pytest.param(bytes([0x20, 0x04, 0x00, 0xC0, 0xFF, 0xEE]), b"\xff\xff", lambda t: t.get_teensy_sn(), 0xC0FFEE,
                 id="serial-number-then-ff-ff"),
]


@pytest.mark.parametrize("reply, stray, call, truth", REPLY_THEN_STRAY)
def test_an_answer_followed_by_stray_bytes_is_still_the_answer(board, trelk, reply, stray, call, truth):
    if truth == 0x800:
        # The value this reading gives on a clean line.
        board.replace_next_reply_with_bytes(reply)
        truth = call(trelk)
    board.replace_next_reply_with_bytes(reply + stray)
    assert call(trelk) == truth
    assert trelk.get_teensy_sn() == 0xC0FFEE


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
