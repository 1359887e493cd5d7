"""The recording file on its own: written and read back, cut short, damaged, replaced, refused."""
import json
import math
import os
import random
import signal
import sys
import time
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

from trelk import _recfile, recording
from trelk.recording import load_recording

from lab_support import DTYPE, events, run_child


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
