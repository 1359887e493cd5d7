"""A recording as NWB (checked by pynwb's validator and nwbinspector) and as neo spike trains: the
times, the units, the observed stretches, the stimuli, the device, and the `trelk export` command."""
import datetime
import json
import subprocess
import sys

import numpy as np
import pytest

pynwb = pytest.importorskip("pynwb")
nwbinspector = pytest.importorskip("nwbinspector")
neo = pytest.importorskip("neo")

import pytrelk  # noqa: E402
import trelk  # noqa: E402
from lab_support import WAIT_S  # noqa: E402
from trelk import _recfile  # noqa: E402
from trelk.events import EVENT_DTYPE, TICK_S  # noqa: E402
from trelk.nwb import export_nwb  # noqa: E402
from trelk.recording import load_recording, to_neo  # noqa: E402

START = "2025-03-01T09:30:00.000000Z"
START_POSIX = datetime.datetime(2025, 3, 1, 9, 30, tzinfo=datetime.timezone.utc).timestamp()
# Tick 0 a quarter of a second before the recording's start, as when the board was opened earlier.
TICK0 = START_POSIX - 0.25
SUBJECT = {"subject_id": "culture-7", "species": "Mus musculus", "sex": "U", "age": "P90D",
           "description": "the tissue on the chip"}


def write_recording(path, ticks, addresses, *, gaps=(), header=None, end_s=None):
    """A recording file made by the recorder's own writer, with events at known ticks; `end_s`
    None leaves it as a crash would (no closing summary)."""
    events = np.zeros(len(ticks), dtype=EVENT_DTYPE)
    events["time"], events["address"] = ticks, addresses
    meta = {"board": {"device": "/dev/ttyACM0", "serial_number": 4242, "firmware_version": [1, 12, 5]},
            "module_version": [1, 12, 5], "start_utc": START, "requested_duration_s": 10.0,
            "settings": {"voltages_V": {"AIN0": 1.0}, "led_intensity": 7},
            "time_base": {"tick_s": TICK_S, "utc_tick0": TICK0}, "user": {"sample": "B7"}, "sorted_by": "time",
            **(header or {})}
    writer = _recfile.RecordingWriter(path, EVENT_DTYPE, meta)
    writer.write(events, {"events": len(events)}, gaps=list(gaps))
    if end_s is not None:
        end = datetime.datetime.fromtimestamp(START_POSIX + end_s, datetime.timezone.utc)
        writer.close({"ended_cleanly": not gaps, "events": len(events), "dropped": 0, "stop_reason": "completed",
                      "end_utc": end.isoformat().replace("+00:00", "Z"), "gaps": list(gaps)})
    else:
        writer.abandon()
    return path


def seconds(ticks):
    return np.asarray(ticks) * TICK_S + (TICK0 - START_POSIX)


def serious_findings(path):
    """nwbinspector's findings that an archive would refuse: critical ones and violations."""
    serious = {nwbinspector.Importance.CRITICAL, nwbinspector.Importance.BEST_PRACTICE_VIOLATION,
               nwbinspector.Importance.PYNWB_VALIDATION, nwbinspector.Importance.ERROR}
    return [(m.check_function_name, m.message) for m in nwbinspector.inspect_nwbfile(nwbfile_path=str(path))
            if m.importance in serious]


def validation_errors(path):
    result = pynwb.validate(path=str(path))
    return list(result[0] if isinstance(result, tuple) else result)


GAP = {"start_time": 3000, "end_time": 5000, "start_s": 2.8, "end_s": 4.9, "reason": "board restarted",
       "detail": "a hard reset"}
TICKS = [300, 301, 1000, 2999, 5000, 5001, 7000]
ADDRESSES = [0, 7, 0, 3, 3, 0, 7]


def test_the_nwb_file_holds_one_unit_per_address_on_the_recordings_time_line(tmp_path):
    rec = write_recording(tmp_path / "run.arrows", TICKS, ADDRESSES, gaps=[GAP], end_s=8.0)
    path = export_nwb(rec, tmp_path / "run.nwb", subject=SUBJECT, experimenter=["Kim, Ada"], lab="Chip lab")
    assert validation_errors(path) == []
    assert serious_findings(path) == []

    with pynwb.NWBHDF5IO(str(path), "r") as io:
        nwbfile = io.read()
        assert nwbfile.session_start_time == datetime.datetime(2025, 3, 1, 9, 30, tzinfo=datetime.timezone.utc)
        assert nwbfile.subject.subject_id == "culture-7" and nwbfile.experimenter == ("Kim, Ada",)
        units = nwbfile.units
        assert list(units.id[:]) == list(range(8)) and list(units["address"][:]) == list(range(8))
        assert units.resolution == TICK_S
        for address in range(8):
            expected = seconds([t for t, a in zip(TICKS, ADDRESSES) if a == address])
            assert np.allclose(units.get_unit_spike_times(address), expected, rtol=0, atol=1e-9), address
        # The gap is not observed: the stretches before and after it are.
        before, after = seconds([3000, 5000])
        assert np.allclose(units.get_unit_obs_intervals(0), [[0.0, before], [after, 8.0]], atol=1e-6)
        device = nwbfile.devices["TRELK board"]
        assert device.serial_number == "4242" and "firmware 1.12.5" in device.description
        assert json.loads(device.description.split("(JSON): ", 1)[1])["led_intensity"] == 7
        assert json.loads(nwbfile.notes.split("(JSON): ", 1)[1])["user"] == {"sample": "B7"}
        assert "stimuli" not in nwbfile.intervals  # the recording holds no commands


def test_commands_the_recording_holds_become_the_stimuli_table(tmp_path):
    commands = [{"time": 1000, "command": "send_chip_events", "arguments": {"events": [786432]}, "result": "ok"},
                {"time": 400, "command": "set_voltage", "args": ["AIN0", 1.0], "result": 0.9994},
                {"command": "no time: left out"}]
    rec = write_recording(tmp_path / "run.arrows", TICKS, ADDRESSES, header={"commands": commands}, end_s=8.0)
    path = export_nwb(rec, tmp_path / "run.nwb", subject=SUBJECT)
    assert validation_errors(path) == [] and serious_findings(path) == []
    with pynwb.NWBHDF5IO(str(path), "r") as io:
        table = io.read().intervals["stimuli"]
        assert list(table["command"][:]) == ["set_voltage", "send_chip_events"]  # in time order
        assert np.allclose(table["start_time"][:], seconds([400, 1000]), atol=1e-9)
        assert np.allclose(np.asarray(table["stop_time"][:]) - table["start_time"][:], TICK_S)
        assert list(table["arguments"][:]) == ['"AIN0", 1.0', "events=[786432]"]
        assert list(table["result"][:]) == ["0.9994", "ok"]


def test_a_crash_file_ends_at_its_last_event_and_an_early_event_moves_the_start(tmp_path):
    # Tick 0 estimated a little late: the first event falls 0.05 s before the recording's start.
    early = round((START_POSIX - 0.05 - TICK0) / TICK_S)
    rec = write_recording(tmp_path / "crash.arrows", [early, early + 100], [1, 2])
    trains = to_neo(rec)
    assert trains[1].times[0].item() == 0.0 and trains[2].times[0].item() == pytest.approx(100 * TICK_S)
    assert trains[2].t_stop.item() == pytest.approx(101 * TICK_S)
    path = export_nwb(rec, tmp_path / "crash.nwb", subject=SUBJECT)
    assert validation_errors(path) == [] and serious_findings(path) == []
    with pynwb.NWBHDF5IO(str(path), "r") as io:
        nwbfile = io.read()
        assert nwbfile.session_start_time.timestamp() == pytest.approx(TICK0 + early * TICK_S, abs=1e-6)


def test_neo_trains_match_the_recording(tmp_path):
    rec = write_recording(tmp_path / "run.arrows", TICKS, ADDRESSES, gaps=[GAP], end_s=8.0)
    events, meta = load_recording(rec)
    for trains in (to_neo(rec), to_neo(events, meta)):
        assert [t.annotations["address"] for t in trains] == list(range(8))
        assert [len(t) for t in trains] == [3, 0, 0, 2, 0, 0, 0, 2]
        assert all(t.t_start.item() == 0.0 and t.t_stop.item() == pytest.approx(8.0) for t in trains)
        assert np.allclose(trains[7].times.rescale("s").magnitude, seconds([301, 7000]))
        assert trains[0].annotations["serial_number"] == 4242 and len(trains[0].annotations["observed"]) == 2
    with pytest.raises(ValueError, match=r"its events with their metadata \(meta=...\)"):
        to_neo(events)


def test_a_board_recording_exports_clean(board, tmp_path):
    """A recording made on the board, pulses and all, exported as a lab would."""
    with trelk.Board(board.path) as lab:
        lab.send_chip_events([pytrelk.Vorix.generate_pulse_event()] * 3)
        lab.record(seconds=0.3, path=tmp_path / "board.arrows")
    events, _ = load_recording(tmp_path / "board.arrows")
    path = export_nwb(tmp_path / "board.arrows", tmp_path / "board.nwb", subject=SUBJECT)
    assert validation_errors(path) == [] and serious_findings(path) == []
    with pynwb.NWBHDF5IO(str(path), "r") as io:
        units = io.read().units
        assert sum(len(units.get_unit_spike_times(a)) for a in range(8)) == len(events) >= 3 * 8
        counts = np.bincount(events["address"], minlength=8)
        assert [len(units.get_unit_spike_times(a)) for a in range(8)] == list(counts)


def run_export(*args):
    return subprocess.run([sys.executable, "-m", "trelk", "export", "nwb", *map(str, args)], capture_output=True,
                          text=True, timeout=WAIT_S)


def test_the_export_command(tmp_path):
    rec = write_recording(tmp_path / "run.arrows", TICKS, ADDRESSES, end_s=8.0)
    out = tmp_path / "run.nwb"
    result = run_export(rec, "-o", out, *[f"--subject={k}={v}" for k, v in SUBJECT.items()],
                        "--experimenter", "Kim, Ada", "--session-description", "bias 1 V")
    assert result.returncode == 0 and result.stdout == "" and result.stderr == "", result.stderr
    assert validation_errors(out) == [] and serious_findings(out) == []
    with pynwb.NWBHDF5IO(str(out), "r") as io:
        assert io.read().session_description == "bias 1 V"

    again = run_export(rec, "-o", out)
    assert again.returncode == 1 and "already exists" in again.stderr and "--overwrite" in again.stderr
    bare = run_export(rec, "-o", out, "--overwrite")
    assert bare.returncode == 0 and "without a subject" in bare.stderr
    # Without a subject the file is valid NWB; an archive's inspector misses only the subject.
    assert validation_errors(out) == []
    assert [name for name, _ in serious_findings(out)] == ["check_subject_exists"]

    wrong = run_export(rec, "-o", tmp_path / "x.nwb", "--subject", "colour=blue")
    assert wrong.returncode == 2 and "unknown subject field 'colour'" in wrong.stderr
    missing = run_export(tmp_path / "nothing.arrows", "-o", tmp_path / "y.nwb")
    assert missing.returncode == 1 and "nothing.arrows" in missing.stderr and "Traceback" not in missing.stderr
    assert not (tmp_path / "x.nwb").exists() and not (tmp_path / "y.nwb").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.arrows", "run.nwb"]  # no temporary left behind
