"""Recordings of any size: a time window read without reading the rest, batches one at a time,
and the one-call pandas and polars readers with time in seconds and the metadata attached."""
import numpy as np
import pytest

from trelk import _recfile, events as trelk_events, recording
from trelk._recread import Scan
from trelk.recording import iter_recording, load_recording, read_metadata

TICK_S = trelk_events.TICK_S
ORIGIN = 5000  # the recording's start on the time line
BATCHES = 40
PER_BATCH = 1000  # one tick apart: each batch spans about a second


def write_long(path, compress=True, commands=True):
    """A finished recording of BATCHES batches of one-tick-apart events, with a command every batch."""
    header = {"start_time": ORIGIN, "time_base": {"tick_s": TICK_S}, "sorted_by": "time"}
    writer = _recfile.RecordingWriter(path, trelk_events.EVENT_DTYPE, header, compress=compress)
    for i in range(BATCHES):
        batch = np.zeros(PER_BATCH, trelk_events.EVENT_DTYPE)
        batch["time"] = ORIGIN + i * PER_BATCH + np.arange(PER_BATCH)
        batch["address"] = np.arange(PER_BATCH) % 8
        rows = [{"host_s": i * PER_BATCH * TICK_S, "time": ORIGIN + i * PER_BATCH, "duration_s": 0.0,
                 "command": "send_chip_events", "args": {"events": [786432]}, "result": None, "error": None}]
        writer.write(batch, {"events": writer.events + PER_BATCH, "dropped": 0}, commands=rows if commands else ())
    writer.close({"events": BATCHES * PER_BATCH, "dropped": 0, "stop_reason": "completed"})
    whole = np.zeros(BATCHES * PER_BATCH, trelk_events.EVENT_DTYPE)
    whole["time"] = ORIGIN + np.arange(BATCHES * PER_BATCH)
    whole["address"] = np.arange(BATCHES * PER_BATCH) % 8
    return whole


@pytest.mark.parametrize("start, stop", [
    (None, None), (10.0, 11.5), (None, 2.0), (39.0, None), (3.0, 3.0), (-5.0, 0.0005), (100.0, 200.0),
    (PER_BATCH * TICK_S, 2 * PER_BATCH * TICK_S),  # exactly one batch's edges
])
def test_a_window_holds_exactly_the_events_and_commands_of_its_time(tmp_path, start, stop):
    path = tmp_path / "long.arrows"
    whole = write_long(path)
    seconds = (whole["time"] - ORIGIN) * TICK_S
    lo = -np.inf if start is None else start
    hi = np.inf if stop is None else stop
    expected = whole[(seconds >= lo) & (seconds < hi)]

    loaded = load_recording(path, start=start, stop=stop)
    assert np.array_equal(loaded.events, expected)
    assert loaded.metadata["event_count"] == len(expected)
    assert loaded.metadata["total_events"] == len(whole) and loaded.metadata["ended_cleanly"]
    command_s = [(row["time"] - ORIGIN) * TICK_S for row in loaded.commands]
    assert all(lo <= t < hi for t in command_s)
    assert len(command_s) == sum(lo <= (i * PER_BATCH) * TICK_S < hi for i in range(BATCHES))
    assert np.array_equal(np.concatenate([np.empty(0, whole.dtype), *iter_recording(path, start=start, stop=stop)]),
                          expected)


def test_a_window_reads_no_batch_outside_it(tmp_path):
    """The bodies of the batches outside the window are never read: damage there does not touch it."""
    path = tmp_path / "long.arrows"
    whole = write_long(path, compress=False)
    data = bytearray(path.read_bytes())
    # Garble the middle of the file's events (batches 18 to 22 or so), far from the window below.
    middle = len(data) // 2
    data[middle - 40000:middle + 40000] = b"\xff" * 80000
    path.write_bytes(bytes(data))

    full = load_recording(path)  # the damage is real: the whole file does not read back whole
    assert full.metadata["damaged_tail"] or not np.array_equal(full.events, whole)
    early = load_recording(path, start=1.0, stop=3.0)
    seconds = (whole["time"] - ORIGIN) * TICK_S
    assert np.array_equal(early.events, whole[(seconds >= 1.0) & (seconds < 3.0)])

    again = tmp_path / "again.arrows"
    write_long(again)
    with Scan(again) as scan:
        scan.set_window(5.0, 6.0)
        list(scan.batches())
    assert scan.decoded_batches <= 2 and scan.total_events == len(whole)


def test_batches_come_one_at_a_time_and_the_metadata_without_any_event(tmp_path):
    path = tmp_path / "long.arrows"
    whole = write_long(path)
    sizes = [len(batch) for batch in iter_recording(path)]
    assert sizes == [PER_BATCH] * BATCHES
    meta = read_metadata(path)
    assert meta["event_count"] == meta["total_events"] == len(whole) and meta["ended_cleanly"]
    assert meta["summary"]["stop_reason"] == "completed" and meta["start_time"] == ORIGIN


@pytest.mark.parametrize("start, stop", [("1", 2.0), (float("nan"), None), (3.0, 2.0), (True, None)])
def test_a_window_that_is_no_window_is_refused(tmp_path, start, stop):
    path = tmp_path / "long.arrows"
    write_long(path)
    with pytest.raises(ValueError, match="start|stop|window"):
        load_recording(path, start=start, stop=stop)


def test_pandas_and_polars_get_time_in_seconds_and_the_metadata_in_one_call(tmp_path):
    pandas = pytest.importorskip("pandas")
    polars = pytest.importorskip("polars")
    path = tmp_path / "long.arrows"
    whole = write_long(path)
    seconds = (whole["time"] - ORIGIN) * TICK_S

    frame = recording.to_pandas(path, start=2.0, stop=4.0)
    assert isinstance(frame, pandas.DataFrame) and list(frame.columns[:3]) == ["t_s", "time", "address"]
    assert np.allclose(frame["t_s"], seconds[(seconds >= 2.0) & (seconds < 4.0)])
    assert frame.attrs["trelk"]["start_time"] == ORIGIN and frame.attrs["trelk"]["time_base"]["tick_s"] == TICK_S
    commands = recording.to_pandas(path, "commands")
    assert len(commands) == BATCHES and commands["command"].eq("send_chip_events").all()
    assert np.allclose(commands["t_s"], np.arange(BATCHES) * PER_BATCH * TICK_S)

    events_frame, meta = recording.to_polars(path)
    assert isinstance(events_frame, polars.DataFrame) and events_frame.height == len(whole)
    assert np.allclose(events_frame["t_s"].to_numpy(), seconds) and meta["total_events"] == len(whole)
    command_frame, _ = recording.to_polars(path, "commands")
    assert command_frame["command"].to_list() == ["send_chip_events"] * BATCHES
    assert command_frame["error"].null_count() == BATCHES
    with pytest.raises(ValueError, match="table"):
        recording.to_pandas(path, "spikes")
