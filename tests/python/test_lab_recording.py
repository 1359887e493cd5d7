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
import time
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

import pytrelk
import pytrelk_virtual
from trelk import _recfile, recording
from trelk.conversions import CURRENT_INPUTS
from trelk.recording import load_recording

from lab_support import read_terminal

WAIT_S = 60.0  # generous: these machines are shared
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


@pytest.mark.parametrize("compress", [True, False])
def test_recording_reads_back_whole_in_one_call_with_its_metadata(tmp_path, compress):
    path = tmp_path / "run.arrows"
    writer = _recfile.RecordingWriter(path, DTYPE, {"board": {"serial_number": 7}, "user": {"note": "ü"}},
                                      compress=compress)
    batches = [events(0, 1000), events(1000, 1), events(1001, 5000)]
    for n, batch in enumerate(batches):
        writer.write(batch, {"events": writer.events + len(batch), "dropped": n})
    writer.close({"events": 6001, "dropped": 2, "stop_reason": "completed"})

    table = pa.ipc.open_stream(str(path)).read_all()
    expected = np.concatenate(batches)
    assert table.column_names == ["time", "address"]
    assert np.array_equal(table.column("time").to_numpy(), expected["time"])
    assert np.array_equal(table.column("address").to_numpy(), expected["address"])

    loaded, meta = load_recording(path)
    assert loaded.dtype == DTYPE and np.array_equal(loaded, expected)
    assert meta["board"] == {"serial_number": 7} and meta["user"] == {"note": "ü"}
    assert meta["ended_cleanly"] is True and meta["damaged_tail"] is False
    assert meta["event_count"] == 6001 and meta["dropped"] == 2
    assert meta["summary"]["stop_reason"] == "completed"


def test_zero_events_still_make_a_readable_file(tmp_path):
    path = tmp_path / "empty.arrows"
    _recfile.RecordingWriter(path, DTYPE, {}).close({"events": 0})
    loaded, meta = load_recording(path)
    assert len(loaded) == 0 and loaded.dtype == DTYPE and meta["ended_cleanly"]
    assert pa.ipc.open_stream(str(path)).read_all().num_rows == 0


def test_file_left_without_its_end_reads_up_to_the_last_batch(tmp_path):
    path = tmp_path / "left.arrows"
    writer = _recfile.RecordingWriter(path, DTYPE, {})
    assert load_recording(path)[1]["event_count"] == 0  # readable from the moment it exists
    writer.write(events(0, 10), {"events": 10, "dropped": 4})
    writer.write(events(10, 20), {"events": 30, "dropped": 5})
    writer.abandon()

    assert pa.ipc.open_stream(str(path)).read_all().num_rows == 30
    loaded, meta = load_recording(path)
    assert np.array_equal(loaded, events(0, 30))
    assert meta["ended_cleanly"] is False and meta["summary"] is None and meta["dropped"] == 5


WRITER_CHILD = """
    import resource, signal, sys
    import numpy as np
    from trelk import _recfile

    mode, path = sys.argv[1], sys.argv[2]
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    # Python ignores SIGXFSZ from the start; "kill" gives it back its default action.
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL if mode == "kill" else signal.SIG_IGN)
    dtype = np.dtype([("time", "<u8"), ("address", "u1")])
    writer = _recfile.RecordingWriter(path, dtype, {}, compress=False)
    first = np.zeros(1000, dtype)
    first["time"] = np.arange(1000)
    writer.write(first, {"events": 1000, "dropped": 0})
    # The next batch (900 kB) crosses the file-size limit part of the way through its body.
    resource.setrlimit(resource.RLIMIT_FSIZE, (writer.size + 50000, resource.RLIM_INFINITY))
    print(writer.size, flush=True)
    try:
        writer.write(np.ones(100000, dtype), {"events": 101000, "dropped": 0})
    except OSError as err:
        print(err, flush=True)
        sys.exit(3)
"""


@pytest.mark.parametrize("mode, status", [
    ("kill", -signal.SIGXFSZ),  # killed by the kernel inside the write of a message's body
    ("ignore", 3),              # the write fails (EFBIG) and the writer goes on to report it
])
def test_a_write_cut_short_leaves_the_batches_before_it(tmp_path, mode, status):
    path = tmp_path / "cut.arrows"
    result = run_child(tmp_path, WRITER_CHILD, mode, path)
    assert result.returncode == status, result.stderr
    lines = result.stdout.splitlines()
    boundary = int(lines[0])
    if mode == "ignore":
        assert str(path) in lines[1] and "after 1000 events" in lines[1] and "File too large" in lines[1]
        assert path.stat().st_size == boundary
    else:
        assert path.stat().st_size > boundary  # part of the body is there, behind a missing prefix
    # One call of a standard reader takes the file as ending after the first batch.
    table = pa.ipc.open_stream(str(path)).read_all()
    assert table.num_rows == 1000 and table.column("time").to_pylist() == list(range(1000))
    loaded, meta = load_recording(path)
    assert len(loaded) == 1000 and not meta["ended_cleanly"] and not meta["damaged_tail"]


def test_a_file_cut_inside_a_batch_by_something_else_loads_what_precedes_the_cut(tmp_path):
    path = tmp_path / "torn.arrows"
    writer = _recfile.RecordingWriter(path, DTYPE, {})
    writer.write(events(0, 100), {"events": 100, "dropped": 0})
    boundary = writer.size
    writer.write(events(100, 100), {"events": 200, "dropped": 0})
    writer.abandon()
    os.truncate(path, boundary + 40)

    loaded, meta = load_recording(path)
    assert np.array_equal(loaded, events(0, 100)) and meta["damaged_tail"] is True


@pytest.mark.parametrize("content, message", [
    (b"", "not a readable recording"),
    (b"time,address\n1,2\n", "not a readable recording"),
])
def test_what_is_not_a_recording_is_refused_clearly(tmp_path, content, message):
    path = tmp_path / "other.arrows"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message) as info:
        load_recording(path)
    assert str(path) in str(info.value)


def test_an_arrow_stream_of_someone_else_is_not_taken_for_a_recording(tmp_path):
    path = tmp_path / "foreign.arrows"
    table = pa.table({"x": [1, 2]})
    with pa.ipc.new_stream(str(path), table.schema) as writer:
        writer.write_table(table)
    with pytest.raises(ValueError, match="not a trelk recording"):
        load_recording(path)


@pytest.mark.parametrize("compress", [True, False])
def test_damaged_files_give_what_precedes_the_damage_or_a_value_error_naming_them(tmp_path, compress):
    original = tmp_path / "original.arrows"
    writer = _recfile.RecordingWriter(original, DTYPE, {"n": 1}, compress=compress)
    for i in range(4):
        writer.write(events(300 * i, 300), {"events": 300 * (i + 1)})
    writer.close({"events": 1200})
    good = original.read_bytes()
    path = tmp_path / "damaged.arrows"
    chance = random.Random(1)
    for _ in range(300):
        damaged = bytearray(good)
        for _ in range(3):
            damaged[chance.randrange(len(damaged))] = chance.randrange(256)
        path.write_bytes(damaged)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                loaded, meta = load_recording(path)
            except ValueError as err:
                assert str(path) in str(err)
                continue
        assert loaded.dtype == DTYPE and len(loaded) <= 1200
        assert meta["damaged_tail"] == (meta["damage"] is not None)


def test_columns_that_do_not_match_the_header_are_refused(tmp_path):
    original = tmp_path / "original.arrows"
    _recfile.RecordingWriter(original, DTYPE, {}).close({"events": 0})
    schema = pa.ipc.open_stream(str(original)).schema
    path = tmp_path / "altered.arrows"
    altered = schema.set(0, pa.field("time", pa.float64()))
    with pa.ipc.new_stream(str(path), altered) as stream:
        stream.write_batch(pa.record_batch([pa.array([math.nan, 1e30]), pa.array([1, 2], pa.uint8())],
                                           schema=altered))
    with pytest.raises(ValueError, match="header is damaged.*column time is double") as info:
        load_recording(path)
    assert str(path) in str(info.value)


def test_destination_is_checked_and_nothing_on_disk_is_touched(tmp_path):
    existing = tmp_path / "old.arrows"
    existing.write_bytes(b"precious")
    (tmp_path / "a_dir").mkdir()
    (tmp_path / "a_file").write_text("x")
    cases = [
        (existing, False, FileExistsError, "already exists"),
        (tmp_path / "a_dir", True, IsADirectoryError, "is a directory"),
        (tmp_path / "missing" / "r.arrows", False, FileNotFoundError, "does not exist"),
        (tmp_path / "a_file" / "r.arrows", False, FileNotFoundError, "does not exist"),
    ]
    for path, overwrite, error, text in cases:
        with pytest.raises(error, match=text) as info:
            _recfile.RecordingWriter(path, DTYPE, {}, overwrite=overwrite)
        assert str(path) in str(info.value)
    assert existing.read_bytes() == b"precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a_dir", "a_file", "old.arrows"]


def test_overwrite_replaces_the_old_file_only_once_the_new_one_exists(tmp_path):
    path = tmp_path / "run.arrows"
    path.write_bytes(b"old recording")
    link = tmp_path / "other-name"
    os.link(path, link)  # a second name for the old file: it must keep the old content
    writer = _recfile.RecordingWriter(path, DTYPE, {"n": 2}, overwrite=True)
    assert load_recording(path)[1]["n"] == 2
    writer.close({"events": 0})
    assert link.read_bytes() == b"old recording"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["other-name", "run.arrows"]


def test_a_recording_being_written_is_never_replaced(tmp_path):
    path = tmp_path / "run.arrows"
    first = _recfile.RecordingWriter(path, DTYPE, {"n": 1})
    first.write(events(0, 10), {"events": 10})
    for attempt in (lambda: _recfile.check_destination(path, True),
                    lambda: _recfile.RecordingWriter(path, DTYPE, {"n": 2}, overwrite=True)):
        with pytest.raises(OSError, match=f"{path} is being recorded by process {os.getpid()}"):
            attempt()
    first.write(events(10, 10), {"events": 20})
    first.close({"events": 20})
    loaded, meta = load_recording(path)
    assert meta["n"] == 1 and np.array_equal(loaded, events(0, 20))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.arrows"]
    # Once it has ended, it may be replaced.
    _recfile.RecordingWriter(path, DTYPE, {"n": 3}, overwrite=True).close({"events": 0})
    assert load_recording(path)[1]["n"] == 3


@pytest.mark.parametrize("old_mode, umask, expected", [
    (None, 0o022, 0o644),
    (None, 0o077, 0o600),
    (0o664, 0o022, 0o664),
    (0o640, 0o000, 0o640),
])
def test_file_mode_follows_the_umask_or_the_file_it_replaces(tmp_path, old_mode, umask, expected):
    path = tmp_path / "run.arrows"
    if old_mode is not None:
        path.write_bytes(b"old")
        path.chmod(old_mode)
    previous = os.umask(umask)
    try:
        _recfile.RecordingWriter(path, DTYPE, {}, overwrite=old_mode is not None).close({"events": 0})
    finally:
        os.umask(previous)
    assert path.stat().st_mode & 0o777 == expected


def test_header_is_json_that_other_tools_can_read(tmp_path):
    path = tmp_path / "run.arrows"
    _recfile.RecordingWriter(path, DTYPE, {"start_utc": "2024-01-01T00:00:00Z"}).close({"events": 0})
    schema = pa.ipc.open_stream(str(path)).schema
    header = json.loads(schema.metadata[b"trelk.recording"])
    assert header["format"] == "trelk-recording" and header["start_utc"] == "2024-01-01T00:00:00Z"
    assert schema.field("time").type == pa.uint64() and schema.field("address").type == pa.uint8()


# --- recording from a board ---------------------------------------------------------------------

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
    # Each stream counts from 0: the file holds every word of each, in order, once.
    expected = np.concatenate([np.arange(50000), np.arange(50000), np.arange(25000)]) % 65536
    assert np.array_equal(counter_words(events), expected)
    # Counter stamps start again at 0 with each stream, which no board's clock does: within a
    # stream the times run on, and a stream's first stamps, behind the last of the one before, lie
    # at most the chip's report window (256 ticks) before it.
    for stream in np.split(events["time"], [50000, 100000]):
        assert np.all(np.diff(stream) >= 0)
    assert np.all(np.diff(events["time"]) >= -256)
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
    assert settings["voltages_V"]["AIN0"] == 0.0 and settings["led_intensity"] == 20
    assert settings["bit_depth"] == 12 and settings["chip_events"] == [123, 456]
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
    from trelk import _recfile, recording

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
    import argparse, sys
    from trelk.recording import add_record_command, run_record_command

    parser = argparse.ArgumentParser(prog="trelk")
    add_record_command(parser.add_subparsers(dest="command", required=True))
    sys.exit(run_record_command(parser.parse_args(sys.argv[1:])))
"""

FULL_DISK_CHILD = """
    import argparse, resource, sys
    import pytrelk_virtual
    from trelk.recording import add_record_command, run_record_command

    path, limit = sys.argv[1], int(sys.argv[2])
    with pytrelk_virtual.VirtualBoard() as board:
        board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
        board.set_event_rate(20000)  # 160 kB per batch: a few batches fit
        parser = argparse.ArgumentParser(prog="trelk")
        add_record_command(parser.add_subparsers())
        args = parser.parse_args(["record", board.path, "--duration", "30", "-o", path, "--no-compress"])
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
        status = run_record_command(args)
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
    child = subprocess.Popen([sys.executable, str(script), path], stdout=subprocess.DEVNULL, stderr=slave)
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
        ([board.path, "--duration", "1", "-o", new], 1, f"{board.path} is in use by process {os.getpid()}"),
        ([tmp_path / "ttyNONE", "--duration", "1", "-o", new], 1, "ttyNONE does not exist"),
        (["--duration", "1", "-o", new], 1, "name the board's device"),
        ([board.path, "--duration", "nan", "-o", new], 2, "positive, finite"),
        ([board.path, "--duration", "-3", "-o", new], 2, "positive, finite"),
        ([board.path, "--duration", "1e300", "-o", new], 2, "at most 604800 s"),
        ([board.path, "-o", new], 2, "required: --duration"),
        ([board.path, "--virtual", "--duration", "1", "-o", new], 2, "not allowed with"),
        ([board.path, "--duration", "1", "--chunk", "66", "-o", new], 2, "at most 65.535 s"),
    ]
    board.clear_requests()
    for args, status, text in cases:
        result = trelk_command(*args)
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
