"""Recordings on disk: what the file holds, how it reads back, and what is left of it when the
writer is killed, runs out of room or is interrupted."""
import datetime
import json
import math
import os
import pathlib
import pty
import random
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

import pytrelk
import pytrelk_virtual
from trelk import _recfile, _reorder, recording
from trelk.conversions import CURRENT_INPUTS
from trelk.recording import load_recording

from lab_support import DTYPE, events, read_terminal, run_child

WAIT_S = 60.0  # generous: these machines are shared

REQUEST_EVENTS = 11


def requested_ms(board):
    return [int.from_bytes(packet[2:4], "big") for kind, packet in board.requests() if kind == REQUEST_EVENTS]


def counter_words(events):
    return (events["address"].astype(np.int64) << 13) | events["timestamp"]


def test_recording_holds_every_event_of_consecutive_requests_and_what_was_set(board, trelk, tmp_path):
    board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
    board.set_event_rate(100000)
    trelk.set_voltage(pytrelk.DacChannel.AIN3, 1.0)
    trelk.set_led_intensity(20)
    path = tmp_path / "run.arrows"

    summary = recording.record(trelk, 1.25, path, request_chunk_s=0.5, metadata={"run": 5},
                               settings={"chip_events": [123, 456]})

    # The driver's single-precision arithmetic makes 0.5 s 499 ms: the requests must still ask for 500.
    assert requested_ms(board) == [500, 500, 250]
    assert summary.stop_reason == "completed" and summary.dropped == 0
    assert summary.events == 125000 == board.counters().events_sent
    assert summary.file_bytes == path.stat().st_size

    events, meta = load_recording(path)
    # Each stream counts from 0: the file holds every word of each once. (The counting words'
    # stamps are no clock, so where a new stream's first words land in time, and with them the
    # file's order, is the driver's guess.)
    expected = np.concatenate([np.arange(50000), np.arange(50000), np.arange(25000)]) % 65536
    assert np.array_equal(np.sort(counter_words(events)), np.sort(expected))
    assert np.all(np.diff(events["time"]) >= 0)
    assert meta["ended_cleanly"] and meta["event_count"] == 125000 and meta["dropped"] == 0
    assert meta["summary"]["requests"] == 3 and meta["summary"]["stop_reason"] == "completed"
    assert meta["board"]["serial_number"] == 0xC0FFEE and meta["board"]["firmware_version"] == [1, 12, 5]
    assert meta["board"]["device"] == board.path
    assert meta["module_version"] == list(pytrelk.get_version())
    assert meta["requested_duration_s"] == 1.25 and meta["user"] == {"run": 5}
    start = datetime.datetime.fromisoformat(meta["start_utc"].replace("Z", "+00:00"))
    assert abs((datetime.datetime.now(datetime.timezone.utc) - start).total_seconds()) < WAIT_S
    settings = meta["settings"]
    assert settings["voltages_V"]["AIN3"] == trelk.get_set_voltage(pytrelk.DacChannel.AIN3)
    # Never set by this object: unknown, not zero.
    assert settings["voltages_V"]["AIN0"] is None and settings["led_intensity"] == 20
    assert settings["bit_depth"] is None and settings["chip_events"] == [123, 456]
    assert sorted(settings["currents_A"]) == sorted(CURRENT_INPUTS)  # the current inputs, as a Board records them
    assert meta["time_base"]["tick_s"] == pytest.approx(0.001024)


def test_bad_input_is_refused_before_anything_starts(board, trelk, tmp_path):
    existing = tmp_path / "old.arrows"
    existing.write_bytes(b"precious")
    fine = tmp_path / "new.arrows"
    cases = [
        ({"duration": 0}, ValueError, "positive, finite"),
        ({"duration": -1.0}, ValueError, "positive, finite"),
        ({"duration": math.nan}, ValueError, "positive, finite"),
        ({"duration": math.inf}, ValueError, "positive, finite"),
        ({"duration": 0.0001}, ValueError, "at least 0.001 s"),
        ({"duration": 604800.5}, ValueError, "at most 604800 s"),
        ({"duration": 1e306}, ValueError, "at most 604800 s"),
        ({"duration": "soon"}, ValueError, "number of seconds"),
        ({"request_chunk_s": 70.0}, ValueError, "at most 65.535"),
        ({"path": existing}, FileExistsError, "already exists"),
        ({"path": tmp_path / "nowhere" / "r.arrows"}, FileNotFoundError, "does not exist"),
        ({"metadata": {(1, 2): "tuple key"}}, ValueError, "JSON"),
    ]
    board.clear_requests()
    for change, error, text in cases:
        kwargs = {"duration": 1.0, "path": fine, **change}
        with pytest.raises(error, match=text):
            recording.record(trelk, kwargs.pop("duration"), kwargs.pop("path"), **kwargs)
    assert board.requests() == []
    assert existing.read_bytes() == b"precious" and not fine.exists()


RECORDER_CHILD = """
    import sys
    import pytrelk, pytrelk_virtual
    from trelk.recording import record

    path, rate = sys.argv[1], float(sys.argv[2])
    with pytrelk_virtual.VirtualBoard() as board:
        board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
        board.set_event_rate(rate)
        t = pytrelk.Trelk()
        t.open(board.path)
        summary = record(t, 60.0, path, progress=True)
        print(summary.stop_reason, summary.events, board.counters().events_sent, flush=True)
        del t
"""


def start_child(tmp_path, source, *args, **kwargs):
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(source))
    return subprocess.Popen([sys.executable, str(script), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kwargs)


def progress_events(stream, deadline, at_least=1):
    """Reads progress lines until one reports at least `at_least` events written; returns the count."""
    text = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        text += chunk
        for line in text.split(b"\r")[:-1]:
            fields = line.split()
            if b"events" in fields:
                count = int(fields[fields.index(b"events") - 1].replace(b",", b""))
                if count >= at_least:
                    return count
    raise AssertionError(f"no progress line with {at_least}+ events in time: {text[-500:]!r}")


def test_killed_recording_leaves_a_file_with_everything_flushed(tmp_path):
    path = tmp_path / "killed.arrows"
    with start_child(tmp_path, RECORDER_CHILD, path, 20000) as child:
        try:
            deadline = time.monotonic() + WAIT_S
            first = progress_events(child.stderr, deadline)
            # A later flush: what was on disk at that point must survive the kill.
            flushed = progress_events(child.stderr, deadline, at_least=first + 1)
        finally:
            child.kill()
    assert child.returncode == -signal.SIGKILL

    events, meta = load_recording(path)
    assert table_rows(path) == len(events) >= flushed
    assert np.array_equal(counter_words(events), np.arange(len(events)) % 65536)
    assert meta["ended_cleanly"] is False and meta["summary"] is None and meta["requested_duration_s"] == 60.0


def table_rows(path):
    return pa.ipc.open_stream(str(path)).read_all().num_rows


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_ctrl_c_ends_the_recording_cleanly_and_keeps_everything(tmp_path, signum):
    path = tmp_path / "stopped.arrows"
    with start_child(tmp_path, RECORDER_CHILD, path, 20000) as child:
        try:
            progress_events(child.stderr, time.monotonic() + WAIT_S)
            child.send_signal(signum)
            out, err = child.communicate(timeout=WAIT_S)
        finally:
            child.kill()
    assert child.returncode == 0, err
    reason, written, sent = out.decode().split()
    # The board was told to stop, and every event it sent up to then is in the file.
    assert reason == "interrupted" and int(written) == int(sent) > 0

    events, meta = load_recording(path)
    assert len(events) == int(written) and meta["ended_cleanly"] is True
    assert meta["summary"]["stop_reason"] == "interrupted" and meta["summary"]["elapsed_s"] < 60.0
    assert np.array_equal(counter_words(events), np.arange(len(events)) % 65536)


SIGNAL_WHILE_CLOSING_CHILD = """
    import os, signal, sys
    import pytrelk, pytrelk_virtual
    from trelk import _recfile, _reorder, recording

    signal.signal(signal.SIGINT, signal.default_int_handler)
    close = _recfile.RecordingWriter.close

    def close_after_a_signal(self, summary):
        os.kill(os.getpid(), getattr(signal, sys.argv[2]))
        return close(self, summary)

    _recfile.RecordingWriter.close = close_after_a_signal
    with pytrelk_virtual.VirtualBoard() as board:
        board.set_event_rate(20000)
        trelk = pytrelk.Trelk()
        trelk.open(board.path)
        summary = recording.record(trelk, 0.3, sys.argv[1], progress=False)
        print(summary.stop_reason, summary.events)
"""


@pytest.mark.parametrize("name", ["SIGINT", "SIGTERM"])
def test_a_signal_while_the_recording_closes_leaves_it_whole(tmp_path, name):
    """The recording has ended and its closing summary is being written when the signal comes:
    the summary is still written, and the file reads as a recording that ended cleanly."""
    path = tmp_path / "closing.arrows"
    with start_child(tmp_path, SIGNAL_WHILE_CLOSING_CHILD, path, name) as child:
        try:
            out, err = child.communicate(timeout=WAIT_S)
        finally:
            child.kill()
    assert child.returncode == 0, err
    reason, written = out.decode().split()
    events, meta = load_recording(path)
    assert reason == "completed" and len(events) == int(written) > 0
    assert meta["ended_cleanly"] is True and meta["summary"]["events"] == int(written)


COMMAND = """
    import sys
    from trelk.cli import main

    sys.exit(main(sys.argv[1:]))
"""

FULL_DISK_CHILD = """
    import resource, sys
    import pytrelk_virtual
    from trelk.cli import main

    path, limit = sys.argv[1], int(sys.argv[2])
    with pytrelk_virtual.VirtualBoard() as board:
        board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
        board.set_event_rate(20000)  # 160 kB per batch: a few batches fit
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
        status = main(["record", board.path, "--duration", "30", "-o", path, "--no-compress"])
        print(status, board.streaming, flush=True)
"""


def test_full_disk_stops_with_a_clear_message_and_a_readable_file(tmp_path):
    path = tmp_path / "full.arrows"
    limit = 1000000
    result = run_child(tmp_path, FULL_DISK_CHILD, path, limit)
    assert result.returncode == 0, result.stderr
    # The command failed, and the board is no longer streaming to nobody.
    assert result.stdout.split() == ["1", "False"]
    message = result.stderr.strip()
    assert message.startswith("trelk record: recording stopped") and str(path) in message
    assert "File too large" in message and len(message.splitlines()) == 1

    assert path.stat().st_size <= limit
    events, meta = load_recording(path)
    assert table_rows(path) == len(events) > 0
    assert f"the {len(events)} events recorded before" in message
    assert np.array_equal(counter_words(events), np.arange(len(events)) % 65536)
    assert meta["ended_cleanly"] is False
    assert meta["summary"] is None or meta["summary"]["stop_reason"].startswith("failed")


def test_no_room_even_for_the_start_says_which_file_and_why(tmp_path):
    path = tmp_path / "tiny.arrows"
    result = run_child(tmp_path, FULL_DISK_CHILD, path, 200)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1", "False"]
    message = result.stderr.strip()
    assert len(message.splitlines()) == 1 and str(path) in message, message
    assert "File too large" in message and "ulimit -f" in message and "not created" in message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["child.py"]


PROGRESS_CHILD = """
    import sys
    import pytrelk, pytrelk_virtual
    from trelk.recording import record

    with pytrelk_virtual.VirtualBoard() as board:
        t = pytrelk.Trelk()
        t.open(board.path)
        record(t, 1.2, sys.argv[1])
        del t
"""


def test_progress_is_shown_on_a_terminal_and_nowhere_else(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(PROGRESS_CHILD))
    # Standard error a pipe: nothing at all.
    quiet = subprocess.run([sys.executable, str(script), tmp_path / "a.arrows"], capture_output=True, timeout=WAIT_S)
    assert quiet.returncode == 0 and quiet.stderr == b"" and quiet.stdout == b""
    # Standard error a terminal: one line redrawn in place, ended once.
    master, slave = pty.openpty()
    child = subprocess.Popen([sys.executable, str(script), tmp_path / "b.arrows"], stdout=subprocess.DEVNULL,
                             stderr=slave)
    os.close(slave)
    try:
        shown = read_terminal(master)
    finally:
        os.close(master)
        child.wait(WAIT_S)
    assert child.returncode == 0, shown
    assert shown.endswith(b"\r\n")  # the terminal turns the one newline into CR LF
    redraws = shown[:-2].split(b"\r")
    assert len(redraws) >= 3 and redraws[0] == b""
    assert all(b"events/s" in line and b"/ 1.2 s" in line for line in redraws[1:])
    assert shown.count(b"\n") == 1


def test_a_terminal_that_goes_away_costs_the_progress_line_not_the_recording(tmp_path):
    """The progress line's terminal is closed mid-recording (its writes then fail with EIO): the
    recording goes on to its end and its closing summary."""
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(PROGRESS_CHILD))
    path = tmp_path / "c.arrows"
    master, slave = pty.openpty()
    # Buffered as a script's stderr usually is: the failed line stays in the buffer, to be flushed
    # again at the interpreter's exit.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    child = subprocess.Popen([sys.executable, str(script), path], stdout=subprocess.DEVNULL, stderr=slave, env=env)
    os.close(slave)
    try:
        shown = b""
        deadline = time.monotonic() + WAIT_S
        while b"events/s" not in shown:
            assert time.monotonic() < deadline, shown
            if select.select([master], [], [], 1.0)[0]:
                shown += os.read(master, 4096)
    finally:
        os.close(master)  # the terminal goes away
        child.wait(WAIT_S)
    assert child.returncode == 0
    events, meta = load_recording(path)
    assert meta["ended_cleanly"] is True and meta["summary"]["stop_reason"] == "completed"
    assert meta["summary"]["events"] == len(events) > 0


def trelk_command(*args, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(COMMAND), "record", *map(str, args)],
                          capture_output=True, text=True, timeout=WAIT_S, **kwargs)


def test_command_records_from_a_virtual_board(tmp_path):
    path = tmp_path / "v.arrows"
    result = trelk_command("--virtual", "--duration", "1", "-o", path, "--meta", "sample=7", "--meta", "who=me")
    assert result.returncode == 0 and result.stdout == "" and result.stderr == "", result.stderr
    events, meta = load_recording(path)
    assert len(events) > 0 and meta["ended_cleanly"]
    assert meta["user"] == {"virtual_board": True, "sample": "7", "who": "me"}


def test_command_refuses_what_it_cannot_do_before_starting(board, trelk, tmp_path):
    existing = tmp_path / "old.arrows"
    existing.write_bytes(b"precious")
    new = tmp_path / "new.arrows"
    busy = tmp_path / "busy.arrows"
    writer = _recfile.RecordingWriter(busy, DTYPE, {})  # another recording, still going
    cases = [
        # (arguments, exit status, text in the message)
        ([board.path, "--duration", "1", "-o", busy, "--overwrite"], 1,
         f"{busy} is being recorded by process {os.getpid()}"),
        ([board.path, "--duration", "1", "-o", existing], 1, "already exists"),
        ([board.path, "--duration", "1", "-o", tmp_path / "no" / "r.arrows"], 1, "does not exist"),
        ([board.path, "--duration", "1", "-o", new], 1, f"{board.path} is held by pid {os.getpid()}"),
        ([tmp_path / "ttyNONE", "--duration", "1", "-o", new], 1, "ttyNONE: no such device"),
        (["--duration", "1", "-o", new], 1, "no TRELK board found"),
        ([board.path, "--duration", "nan", "-o", new], 2, "positive, finite"),
        ([board.path, "--duration", "-3", "-o", new], 2, "positive, finite"),
        ([board.path, "--duration", "1e300", "-o", new], 2, "at most 604800 s"),
        ([board.path, "-o", new], 2, "required: --duration"),
        ([board.path, "--virtual", "--duration", "1", "-o", new], 2, "not allowed with"),
        ([board.path, "--duration", "1", "--chunk", "66", "-o", new], 2, "at most 65.535 s"),
    ]
    board.clear_requests()
    nowhere = tmp_path / "runtime"  # no virtual board announces itself here
    nowhere.mkdir(mode=0o700)
    for args, status, text in cases:
        result = trelk_command(*args, env={**os.environ, "XDG_RUNTIME_DIR": str(nowhere)})
        assert result.returncode == status and text in result.stderr, (args, result.stderr)
        assert "Traceback" not in result.stderr and result.stdout == ""
        if status == 1:
            assert len(result.stderr.splitlines()) == 1
    assert existing.read_bytes() == b"precious" and not new.exists()
    assert board.requests() == []


def test_trelk_command_takes_the_board_once_and_its_event_rate(tmp_path):
    new = tmp_path / "new.arrows"
    record = ["--duration", "0.5", "-o", new]
    conflicts = [
        ["--virtual", "record", tmp_path / "ttyNONE", *record],
        ["-d", tmp_path / "ttyNONE", "record", "--virtual", *record],
        ["-s", "1", "record", "--virtual", *record],
        ["record", "--virtual", "-d", tmp_path / "ttyNONE", *record],
    ]
    for args in conflicts:
        result = subprocess.run([sys.executable, "-m", "trelk.cli", *map(str, args)], capture_output=True,
                                text=True, timeout=WAIT_S)
        assert result.returncode == 2 and "the board is chosen twice" in result.stderr, (args, result.stderr)
        assert len(result.stderr.splitlines()) == 1 and not new.exists()

    result = subprocess.run([sys.executable, "-m", "trelk.cli", "--virtual-event-rate", "100000", "record",
                             "--virtual", *map(str, record)], capture_output=True, text=True, timeout=WAIT_S)
    assert result.returncode == 0, result.stderr
    assert len(load_recording(new)[0]) == 50000


def test_command_help():
    result = trelk_command("--help")
    assert result.returncode == 0 and "--duration" in result.stdout and "--overwrite" in result.stdout


def test_example_records_reopens_and_plots(tmp_path):
    script = pathlib.Path(__file__).resolve().parents[2] / "examples" / "recording.py"
    result = subprocess.run([sys.executable, str(script), "--out", str(tmp_path), "--seconds", "1"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "using a virtual board" in out and "(0 dropped)" in out and "ended cleanly: True" in out
    events, _ = load_recording(tmp_path / "recording.arrows")
    assert f"recorded {len(events)} events" in out and len(events) > 0
    png = tmp_path / "recording.png"
    assert f"plot: {png}" in out
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and png.stat().st_size > 10000


# --- time order and gaps in the time line -------------------------------------------------------

TICK_S = 0.001024


def records(times, first_address=0):
    """Event records with these times; the address counts them, so that their order shows."""
    out = np.zeros(len(times), recording.events.EVENT_DTYPE)
    out["time"] = times
    out["address"] = np.arange(first_address, first_address + len(times))
    return out


# Batches as the driver hands them over, each case's events all within the chip's reporting window
# of the one reported before them.
IN_WINDOW = {
    "in order": [[0, 100, 200, 300], [300, 900], [1000, 5000, 5001]],
    "late across batches": [[0, 100, 200, 300, 900, 1000], [950, 1100, 1600], [1550, 2200, 2300]],
    "late inside a batch": [[0, 10, 500, 400, 600], [580, 700, 690, 3000]],
    "late behind several held batches": [[0, 1000], [1100], [1200], [1050, 1300]],
    "equal times keep their arrival order": [[0, 5, 5], [5, 4, 5, 6], [6, 6, 5]],
}


@pytest.mark.parametrize("batches", IN_WINDOW.values(), ids=IN_WINDOW.keys())
def test_events_go_out_in_time_order_holding_no_more_than_the_window(batches):
    window = _reorder.REORDER_WINDOW_TICKS
    reorder = _reorder._Reorder(window)
    out, sent = [], []
    for batch in batches:
        batch = records(batch, len(sent))
        sent.extend(batch)
        out.extend(part for parts in reorder.push(batch) for part in parts)
        # What is held lies within the window of the newest event; everything older is out.
        newest = max(event["time"] for event in sent)
        let_out = {event["address"] for event in out}
        held = [event for event in sent if event["address"] not in let_out]
        assert reorder.held_count == len(held)
        assert all(event["time"] > newest - window for event in held)
    out.extend(part for parts in reorder.finish() for part in parts)
    got = np.array(out, dtype=recording.events.EVENT_DTYPE)
    expected = np.array(sent, dtype=recording.events.EVENT_DTYPE)
    expected = expected[np.argsort(expected["time"], kind="stable")]
    assert np.array_equal(got, expected) and reorder.out_of_order == 0


def test_an_event_later_than_the_window_is_kept_and_counted_and_the_window_widens():
    reorder = _reorder._Reorder(512)
    first = [e for parts in reorder.push(records([0, 1000, 2000])) for e in parts]
    assert [e["time"] for e in first] == [0, 1000]  # 2000 waits for 2512
    late = [e for parts in reorder.push(records([500, 2100], 3)) for e in parts]
    rest = [e for parts in reorder.finish() for e in parts]
    assert [e["time"] for e in late + rest] == [500, 2000, 2100]  # behind 1000, never dropped
    assert reorder.out_of_order == 1 and reorder.window >= 1000


# A board played by the test on a raw pseudo-terminal: it answers the identity requests and, on an
# event request, streams one event every INTERVAL seconds stamped with its own clock, then a last
# packet with one more. Options: the number of the stream whose last packet loses its last byte on
# the line, and every how many packets one carries, first, an event stamped 100 ticks before the
# event sent last (the chip's addresses do not report in strict order); whether that last packet
# is lost whole rather than by its last byte, and a descriptor to write a byte to once it is. On a
# line on its standard input it prints what it did and ends.
SCRIPTED_BOARD = """
    import json, os, select, struct, sys, time, tty

    interval, cut_stream, late_every = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    cut_whole, notify_fd = sys.argv[4] == "1", int(sys.argv[5])
    master, slave = os.openpty()
    tty.setraw(slave)
    print(os.ttyname(slave), flush=True)
    start = time.monotonic()
    streams, words, lost = [], [], []
    last_stamp, packets, stream_end, next_packet, pending = None, 0, None, 0.0, b""

    def stamp():
        return int((time.monotonic() - start) / 0.001024) & 0x1FFF

    def word(s):
        global last_stamp
        last_stamp = s
        words[-1].append((((sum(map(len, words)) % 8) << 13) | s))
        return words[-1][-1]

    def packet(kind, body_words):
        body = b"".join(struct.pack(">H", w) for w in body_words)
        return struct.pack(">H", (kind << 10) | len(body)) + body

    def answer(kind, body):
        global stream_end, next_packet
        if kind == 15:    # serial number
            os.write(master, struct.pack(">HI", (8 << 10) | 4, 0xC0FFEE))
        elif kind == 2:   # firmware version
            os.write(master, struct.pack(">HBBB", (2 << 10) | 3, 1, 12, 5))
        elif kind == 11:  # events for this many milliseconds
            streams.append(struct.unpack(">H", body)[0])
            words.append([])
            stream_end = time.monotonic() + streams[-1] / 1000.0
            next_packet = 0.0
        else:
            os.write(master, struct.pack(">HB", (1 << 10) | 1, 5))

    while not select.select([sys.stdin], [], [], 0)[0]:
        if select.select([master], [], [], 0.002)[0]:
            pending += os.read(master, 4096)
        while len(pending) >= 2 and len(pending) >= 2 + (struct.unpack(">H", pending[:2])[0] & 0x3FF):
            header = struct.unpack(">H", pending[:2])[0]
            length = header & 0x3FF
            answer(header >> 10, pending[2:2 + length])
            pending = pending[2 + length:]
        now = time.monotonic()
        if stream_end is not None and now >= stream_end:
            data = packet(6, [word(stamp())])
            if len(streams) == cut_stream:
                lost.append(words[-1][-1])
                data = b"" if cut_whole else data[:-1]
            os.write(master, data)
            if lost and notify_fd >= 0:
                os.write(notify_fd, b"c")
                os.close(notify_fd)
                notify_fd = -1
            stream_end = None
        elif stream_end is not None and now >= next_packet:
            next_packet = now + interval
            body = []
            if late_every and last_stamp is not None and packets % late_every == 1:
                body.append(word((last_stamp - 100) & 0x1FFF))
            body.append(word(stamp()))
            packets += 1
            os.write(master, packet(5, body))
    print(json.dumps({"streams": streams, "words": words, "lost": lost}), flush=True)
"""


class ScriptedBoard:
    def __init__(self, tmp_path, interval_s=0.05, cut_stream=0, late_every=0, cut_whole=False, notify_fd=-1):
        self.child = start_child(tmp_path, SCRIPTED_BOARD, interval_s, cut_stream, late_every, int(cut_whole),
                                 notify_fd, stdin=subprocess.PIPE, pass_fds=(notify_fd,) if notify_fd >= 0 else ())
        self.path = self.child.stdout.readline().decode().strip()
        assert self.path.startswith("/dev/"), self.child.stderr.read()

    def finish(self):
        """Stops the board; what it did: streams (ms asked for), words (sent, by stream), lost."""
        out, err = self.child.communicate(b"\n", timeout=WAIT_S)
        assert self.child.returncode == 0, err
        return json.loads(out)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.child.poll() is None:
            self.child.kill()
            self.child.wait()


def test_events_reported_late_are_written_in_time_order_and_the_file_says_so(tmp_path):
    path = tmp_path / "late.arrows"
    with ScriptedBoard(tmp_path, late_every=2) as peer:
        trelk = pytrelk.Trelk()
        trelk.open(peer.path)
        summary = recording.record(trelk, 1.5, path, request_chunk_s=0.5)
        del trelk
        sent = peer.finish()

    events, meta = load_recording(path)
    times = events["time"]
    assert np.all(np.diff(times) >= 0), "the time column steps back"
    # Every event the board sent is there once, late or not.
    every_word = sorted(w for stream in sent["words"] for w in stream)
    assert sorted(counter_words(events)) == every_word and summary.events == len(every_word) > 20
    assert meta["sorted_by"] == "time" and meta["out_of_order"] == 0
    assert meta["reorder_window_ticks"] == _reorder.REORDER_WINDOW_TICKS
    assert summary.ended_cleanly and meta["ended_cleanly"] and meta["gaps"] == []
    assert np.array_equal(pa.ipc.open_stream(str(path)).read_all().column("time").to_numpy(), times)


def test_a_lost_byte_in_a_last_packet_costs_a_marked_gap_and_a_new_request_not_the_recording(tmp_path):
    path = tmp_path / "lost.arrows"
    with ScriptedBoard(tmp_path, cut_stream=1) as peer:
        result = trelk_command(peer.path, "--duration", "4", "--chunk", "1", "-o", path)
        sent = peer.finish()

    # The board answered all along: the recording went on to its planned end, asking again.
    assert result.returncode == 0 and result.stdout == "", result.stderr
    # (The second asks for what is left of the planned 4 s: about a second, less what a busy host
    # adds to the wait for the lost last packet.)
    assert len(sent["streams"]) == 2 and sent["streams"][0] == 1000 and 500 < sent["streams"][1] < 1000
    assert result.stderr.startswith(f"trelk record: {path} has 1 gap in its time line (no last packet at ")
    assert "; the events outside it are all there" in result.stderr
    assert len(result.stderr.splitlines()) == 1

    events, meta = load_recording(path)
    [gap] = meta["gaps"]
    assert gap["reason"] == "no last packet" and "last packet" in gap["detail"]
    assert meta["summary"]["stop_reason"] == "completed" and meta["ended_cleanly"] is False
    assert meta["summary"]["ended_cleanly"] is False and meta["summary"]["gaps"] == [gap]
    words = counter_words(events)
    times = events["time"]
    assert np.all(np.diff(times) >= 0)
    before = np.isin(words, sent["words"][0])
    after = np.isin(words, sent["words"][1])
    # The first stream's events are all there but the lost one; the second's from its second on
    # (its first bytes may have gone to complete the damaged packet).
    assert sorted(words[before]) == sorted(set(sent["words"][0]) - set(sent["lost"]))
    assert set(sent["words"][1][1:]) <= set(words[after]) and after.sum() > 10
    # The gap holds the time of the lost event (the board's stamps are the session's ticks less
    # an offset, within 4 s of no wrap) and ends where the new stream begins.
    offset = np.median(times[before] - (words[before] & 0x1FFF))
    lost_time = (sent["lost"][0] & 0x1FFF) + offset
    assert gap["start_time"] - 5 <= lost_time <= gap["end_time"] <= times[after].min() + 5
    assert times[before].max() < gap["end_time"]
    assert 1.5 < (gap["end_time"] - gap["start_time"]) * TICK_S < 3.5
    assert (times[-1] - times[0]) * TICK_S == pytest.approx(4.0, abs=0.2)


def test_a_last_packet_lost_just_before_ctrl_c_is_still_a_marked_gap(tmp_path):
    """The stream's last packet is lost whole, and the recording is stopped (SIGTERM) before it is
    given up on. Asking the board to stop then starts a stream of its own, whose last packet must
    not be taken for the lost one: the file says that packet is missing."""
    path = tmp_path / "stopped.arrows"
    cut, notify = os.pipe()
    try:
        with ScriptedBoard(tmp_path, cut_stream=1, cut_whole=True, notify_fd=notify) as peer:
            os.close(notify)
            command = subprocess.Popen([sys.executable, "-c", textwrap.dedent(COMMAND), "record", peer.path,
                                        "--duration", "30", "--chunk", "1", "-o", str(path)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                # Once the board has lost the packet, the recording is stopped at once (well
                # within the 2 s it waits for a late last packet).
                assert select.select([cut], [], [], WAIT_S)[0] and os.read(cut, 1) == b"c"
                command.send_signal(signal.SIGTERM)
                out, err = command.communicate(timeout=WAIT_S)
            finally:
                command.kill()
            sent = peer.finish()
    finally:
        os.close(cut)
    assert command.returncode == 0 and out == "", err
    assert sent["streams"][0] == 1000 and len(sent["lost"]) == 1
    events, meta = load_recording(path)
    assert not np.isin(sent["lost"], counter_words(events)).any()
    assert meta["summary"]["stop_reason"] == "interrupted"
    assert meta["ended_cleanly"] is False and meta["summary"]["ended_cleanly"] is False
    [gap] = meta["gaps"]
    assert gap["reason"] == "no last packet"
    assert "1 gap in its time line (no last packet" in err


HARD_RESET_CHILD = """
    import json, os, signal, sys, threading, time
    import numpy as np
    import pytrelk, pytrelk_virtual
    from trelk import recording

    path = sys.argv[1]
    deadline = time.monotonic() + 100.0
    done = threading.Event()

    def recorded():
        try:
            return recording.load_recording(path)
        except (OSError, ValueError):
            return np.zeros(0, recording.events.EVENT_DTYPE), {"gaps": []}

    def reset_mid_recording():
        # Once the first events are on disk, the board restarts under the recording; once events
        # from after the restart are on disk too, Ctrl-C (SIGTERM) ends the recording.
        while len(recorded()[0]) == 0 and not done.is_set():
            done.wait(0.05)
        print("reset", trelk.reset(pytrelk.ResetType.Hard).name, file=sys.stderr, flush=True)
        while time.monotonic() < deadline and not done.is_set():
            events, meta = recorded()
            if meta["gaps"] and np.any(events["time"] > meta["gaps"][0]["end_time"]):
                break
            done.wait(0.05)
        if not done.is_set():
            os.kill(os.getpid(), signal.SIGTERM)

    with pytrelk_virtual.VirtualBoard() as board:
        board.set_event_rate(20)
        trelk = pytrelk.Trelk()
        trelk.open(board.path)
        helper = threading.Thread(target=reset_mid_recording)
        helper.start()
        summary = recording.record(trelk, 60.0, path)
        done.set()
        helper.join()
        requested = [int.from_bytes(p[2:4], "big") for kind, p in board.requests() if kind == 11]
        print(json.dumps({"stop_reason": summary.stop_reason, "ended_cleanly": getattr(summary, "ended_cleanly", None),
                          "gaps": getattr(summary, "gaps", None), "events": summary.events,
                          "requested_ms": requested}))
        del trelk
"""


def test_a_hard_reset_during_a_recording_is_a_marked_gap_and_the_recording_goes_on(tmp_path):
    path = tmp_path / "reset.arrows"
    with start_child(tmp_path, HARD_RESET_CHILD, path) as child:
        try:
            out, err = child.communicate(timeout=150)
        finally:
            child.kill()
    assert child.returncode == 0, err
    summary = json.loads(out)
    # Stopped by the signal after events from after the restart were written: nothing else
    # ended it, and it does not claim to be whole.
    assert summary["stop_reason"] == "interrupted" and summary["ended_cleanly"] is False
    [gap] = summary["gaps"]
    assert gap["reason"] == "board restarted"
    # Asked for again after the restart, for what was left of the recording's time.
    assert len(summary["requested_ms"]) >= 3 and summary["requested_ms"][0] == 60000  # the last is the stop
    assert 0 < summary["requested_ms"][1] < 60000

    events, meta = load_recording(path)
    assert meta["gaps"] == [gap] and meta["ended_cleanly"] is False and len(events) == summary["events"]
    times = events["time"]
    assert np.all(np.diff(times) >= 0)
    assert np.any(times < gap["start_time"]) and np.any(times > gap["end_time"])
    # The board was away for the driver's restart delay (10 s) at least.
    assert (gap["end_time"] - gap["start_time"]) * TICK_S > 9.5
    # Nothing in the gap but perhaps the event it starts at.
    inside = (times > gap["start_time"]) & (times < gap["end_time"])
    assert not inside.any(), times[inside]


def test_gaps_read_back_from_a_crash_file_and_older_files_read_without_them(tmp_path):
    gap = {"start_time": 30, "end_time": 60, "start_s": 0.1, "end_s": 0.2, "reason": "board restarted",
           "detail": "..."}
    crashed = tmp_path / "crashed.arrows"
    writer = _recfile.RecordingWriter(crashed, DTYPE, {"sorted_by": "time"})
    writer.write(events(0, 10), {"events": 10, "gaps": 0})
    writer.write(events(10, 0), {"events": 10, "gaps": 1}, gaps=[gap])
    writer.write(events(20, 10), {"events": 20, "gaps": 1})
    writer.abandon()
    loaded, meta = load_recording(crashed)
    assert len(loaded) == 20 and meta["gaps"] == [gap] and meta["ended_cleanly"] is False
    assert meta["sorted_by"] == "time"

    # A file from before gaps and order were marked: a plain Arrow stream with the same keys.
    older = tmp_path / "older.arrows"
    header = {"format": "trelk-recording", "format_version": 1, "numpy_descr": np.lib.format.dtype_to_descr(DTYPE)}
    schema = pa.schema([pa.field("time", pa.uint64()), pa.field("address", pa.uint8())],
                       metadata={b"trelk.recording": json.dumps(header).encode()})
    data = events(0, 5)
    with pa.ipc.new_stream(str(older), schema) as stream:
        stream.write_batch(pa.record_batch([pa.array(data["time"]), pa.array(data["address"])], schema=schema),
                           custom_metadata={b"trelk.progress": b'{"events": 5, "dropped": 1}'})
        stream.write_batch(pa.record_batch([pa.array([], pa.uint64()), pa.array([], pa.uint8())], schema=schema),
                           custom_metadata={b"trelk.summary": b'{"events": 5, "dropped": 1, "stop_reason": "completed"}'})
    loaded, meta = load_recording(older)
    assert np.array_equal(loaded, data) and meta["ended_cleanly"] is True and meta["dropped"] == 1
    assert meta["gaps"] == [] and meta["sorted_by"] is None and meta["out_of_order"] == 0


@pytest.mark.parametrize("rate", [1, 2])
def test_a_recording_at_low_rates_with_pulses_is_in_time_order_and_spans_its_duration(board, trelk, tmp_path, rate):
    """Spikes a second or two, and pulses sent meanwhile through the same board object: the pulses'
    spikes reach the host ahead of spontaneous ones stamped before them."""
    board.set_event_rate(rate)
    path = tmp_path / "pulses.arrows"
    duration = 5.0
    stop = threading.Event()
    sent = []

    def pulses():
        deadline = time.monotonic() + WAIT_S
        while not board.streaming and time.monotonic() < deadline and not stop.is_set():
            stop.wait(0.01)
        while len(sent) < 3 and not stop.wait(1.2):  # the experiment's pace, not a wait for anything
            trelk.send_vorix_events([pytrelk.Vorix.generate_pulse_event()])
            sent.append(time.monotonic())

    helper = threading.Thread(target=pulses)
    helper.start()
    began = time.monotonic()
    try:
        summary = recording.record(trelk, duration, path)
    finally:
        stop.set()
        helper.join()
    ended = time.monotonic()

    events, meta = load_recording(path)
    times = events["time"]
    assert len(sent) == 3 and summary.events == len(events) == board.counters().events_sent
    assert np.all(np.diff(times) >= 0), "the time column steps back"
    assert meta["sorted_by"] == "time" and summary.ended_cleanly and meta["gaps"] == []
    # Every event lies within the recording, on the session's time line.
    base = recording.events.time_base(trelk)

    def tick(host_s):
        return base["rate"] * (host_s - base["steady_tick0"]) / base["tick_s"]

    assert tick(began) - 50 <= times[0] and times[-1] <= tick(ended) + 50
    assert duration - 1.5 / rate <= (times[-1] - times[0]) * TICK_S <= duration + 0.1


@pytest.mark.parametrize("clock_rate", [0.98, 1.02])
def test_a_board_clock_two_percent_off_marks_no_gap_where_nothing_is_missing(tmp_path, clock_rate):
    """Streams that end a little early or late by the host's clock, each with its last packet: the
    recording holds every event the board sent and says it is whole."""
    path = tmp_path / "drift.arrows"
    with pytrelk_virtual.VirtualBoard(clock_rate=clock_rate) as board:
        board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
        board.set_event_rate(50)
        trelk = pytrelk.Trelk()
        trelk.open(board.path)
        summary = recording.record(trelk, 3.0, path, request_chunk_s=1.0)
        ended = recording.events.stream_state(trelk)
        sent = board.counters().events_sent
        del trelk
    events, meta = load_recording(path)
    assert summary.gaps == () and meta["gaps"] == [], summary.gaps
    assert summary.ended_cleanly and meta["ended_cleanly"]
    assert ended["expired"] == 0 and ended["ended"] == ended["requests"] == 3
    assert summary.events == len(events) == sent > 100
    assert np.all(np.diff(events["time"]) >= 0)
