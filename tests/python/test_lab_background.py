"""Recording in the background while the script drives the board: the commands it sends go into
the same file, on the events' time line; and the settings the file claims are the true ones."""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import pytrelk
import pytrelk_virtual
import trelk
from trelk import recording
from trelk.errors import BoardError
from trelk.recording import load_recording

WAIT_S = 60.0
PULSE = pytrelk.Vorix.generate_pulse_event()


@pytest.fixture
def quiet_board():
    """A virtual board whose chip spikes only when pulsed (one spontaneous spike a minute)."""
    with pytrelk_virtual.VirtualBoard() as virtual:
        virtual.set_event_rate(1 / 60)
        yield virtual


def test_pulses_sent_during_a_recording_are_in_the_file_and_align_with_their_spikes(quiet_board, tmp_path):
    path = tmp_path / "stim.arrows"
    with trelk.Board(quiet_board.path) as board:
        with board.recording(path) as rec:
            assert rec.running
            for n in range(5):
                board.send_chip_events([PULSE])
                # Each pulse is awaited in the file itself, written by the recorder's thread while
                # this one waits.
                deadline = time.monotonic() + WAIT_S
                while len(load_recording(path).commands) < n + 1:
                    assert time.monotonic() < deadline, "the recorder wrote nothing while the script waited"
                    assert not rec.wait(0.01)
            board.set_voltage(channel="AIN2", volts=0.5)
            with pytest.raises(ValueError):
                board.set_led(intensity=999)
            board.set_bit_depth(bits=10)
            assert board.reset(kind="soft") == pytrelk.TeensyStatus.Success
            rec.mark("end of stimulation", trial=1)
        summary = rec.summary
    assert summary is not None and summary.ended_cleanly and summary.stop_reason == "completed"

    loaded = load_recording(path)
    events, meta = loaded  # unpacks as it always has
    assert meta["requested_duration_s"] is None and meta["summary"]["commands"] == 10
    names = [row["command"] for row in loaded.commands]
    assert names == ["send_chip_events"] * 5 + ["set_voltage", "set_led", "set_bit_depth", "reset", "mark"]
    voltage, led, bits, reset, mark = loaded.commands[5:]
    assert voltage["args"] == {"channel": "AIN2", "volts": 0.5} and voltage["result"] == pytest.approx(0.5, abs=2e-3)
    assert led["error"].startswith("ValueError") and led["args"] == {"intensity": 999}
    assert bits["args"] == {"bits": 10} and bits["error"] is None
    assert reset["args"] == {"kind": "soft"} and reset["result"] == "Success"
    assert mark["args"] == {"label": "end of stimulation", "trial": 1}
    assert all(row["args"] == {"events": [PULSE.event]} for row in loaded.commands[:5])
    host = [row["host_s"] for row in loaded.commands]
    assert host == sorted(host) and host[0] >= 0

    # Each pulse's eight spikes lie just after its time on the events' time line.
    stimuli = loaded.stimulus_times(events=[PULSE])
    assert len(stimuli) == 5 and np.all(np.diff(stimuli) > 0)
    for tick in stimuli:
        after = events[(events["time"] >= tick - 2) & (events["time"] <= tick + 20)]
        assert sorted(after["address"].tolist()) == list(range(8)), (tick, events)
    # The commands' ticks and their host times tell the same story.
    seconds = recording.seconds_since_start(stimuli, meta)
    assert np.allclose(seconds, host[:5], atol=0.02)


def test_the_command_table_is_on_disk_while_the_recording_runs_and_survives_a_kill(tmp_path):
    """A script killed inside the block leaves the events and commands written until then."""
    path = tmp_path / "killed.arrows"
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys, time, pytrelk, pytrelk_virtual, trelk
        from trelk import recording
        with pytrelk_virtual.VirtualBoard() as virtual:
            virtual.set_event_rate(1000)
            with trelk.Board(virtual.path) as board, board.recording(sys.argv[1]) as rec:
                board.set_voltage(channel="AIN1", volts=1.0)
                board.send_chip_events([pytrelk.Vorix.generate_pulse_event()])
                while (len(recording.load_recording(sys.argv[1]).commands) < 2
                       or recording.read_metadata(sys.argv[1])["total_events"] == 0):
                    rec.wait(0.01)
                print("written", flush=True)
                rec.wait()  # until killed
        """), str(path)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "written\n"
    finally:
        child.kill()
        child.wait(WAIT_S)
        child.stdout.close()
    loaded = load_recording(path)
    assert [row["command"] for row in loaded.commands] == ["set_voltage", "send_chip_events"]
    assert len(loaded.events) > 0 and loaded.metadata["ended_cleanly"] is False
    assert loaded.metadata["damaged_tail"] is False


def test_a_block_that_raises_ends_the_recording_cleanly_and_the_error_goes_on(quiet_board, tmp_path):
    path = tmp_path / "raised.arrows"
    with trelk.Board(quiet_board.path) as board:
        with pytest.raises(KeyError):
            with board.recording(path):
                board.send_chip_events([PULSE])
                raise KeyError("the script's own failure")
        # The board is free again: a new recording may start, and events may be read.
        assert len(board.read_events()) == 0
    events, meta = load_recording(path)
    assert meta["summary"]["stop_reason"] == "interrupted" and meta["ended_cleanly"]
    assert len(load_recording(path).commands) == 1


def test_what_would_take_the_recordings_events_is_refused_while_it_runs(quiet_board, tmp_path):
    with trelk.Board(quiet_board.path) as board:
        with board.recording(tmp_path / "one.arrows"):
            for refused in (lambda: board.read_events(), lambda: board.request_events(seconds=1.0),
                            lambda: board.recording(tmp_path / "two.arrows")):
                with pytest.raises(BoardError, match="recording"):
                    refused()
        assert not (tmp_path / "two.arrows").exists()


def test_a_recording_with_seconds_ends_by_itself_and_the_block_may_go_on(quiet_board, tmp_path):
    path = tmp_path / "short.arrows"
    with trelk.Board(quiet_board.path) as board:
        with board.recording(path, seconds=0.3) as rec:
            assert rec.wait(WAIT_S)
            assert not rec.running
            with pytest.raises(RuntimeError, match="not running"):
                rec.mark("too late")
            board.send_chip_events([PULSE])  # after the end: not in the file
    loaded = load_recording(path)
    assert loaded.commands == [] and loaded.metadata["summary"]["stop_reason"] == "completed"


# ---- settings that are true

def test_a_value_set_by_another_process_is_unknown_and_the_snapshot_reads_it(quiet_board, tmp_path):
    result = subprocess.run([sys.executable, "-m", "trelk.cli", "set", "voltage", "AIN0", "1.0", "-d",
                             quiet_board.path], capture_output=True, text=True, timeout=WAIT_S)
    assert result.returncode == 0, result.stderr
    path = tmp_path / "true.arrows"
    with trelk.Board(quiet_board.path) as board:
        board.set_voltage(channel="AIN1", volts=0.0)  # set, to the value a board starts with
        board.set_led(intensity=7)
        board.record(seconds=0.05, path=path, snapshot=True)
        after_reset = tmp_path / "reset.arrows"
        board.reset(kind="soft")
        with board.recording(after_reset):
            pass
    meta = load_recording(path)[1]
    settings = meta["settings"]
    assert settings["voltages_V"]["AIN0"] is None and settings["dac_codes"]["AIN0"] is None
    assert settings["voltages_V"]["AIN1"] == 0.0 and settings["dac_codes"]["AIN1"] == 0
    assert settings["led_intensity"] == 7 and settings["bit_depth"] is None
    assert settings["voltage_waveform_V"] is None
    assert all(value is None for value in settings["currents_A"].values())
    # The snapshot reads what is really there: the other process's 1.0 V.
    snapshot = meta["snapshot"]
    assert snapshot["voltages_V"]["AOUT0"] == pytest.approx(1.0, abs=0.01)
    assert len(snapshot["voltages_V"]) == 16 and len(snapshot["currents_A"]) == 16
    # A reset in this session sets every output back: all of them are known then.
    reset = load_recording(after_reset)[1]["settings"]
    assert reset["voltages_V"]["AIN0"] == 0.0 and reset["bit_depth"] == 12 and reset["led_intensity"] == 0
    assert load_recording(after_reset)[1]["snapshot"] is None


# ---- the command line

def test_trelk_send_sends_chip_events_and_refuses_bad_ones_before_opening(quiet_board):
    quiet_board.clear_requests()
    cases = [
        (["pulse", "--count", "3"], 0, "3\n", [PULSE.event] * 3),
        (["bias", "WTA_VGAIN_P", "n", "I240nA", "255"], 0, "1\n", [0x7F9FF]),
        (["word", "0x12C9", "5"], 0, "2\n", [0x12C9, 5]),
        (["bias", "WTA_VGAIN_P", "N", "I240nA", "256"], 2, "", []),
        (["bias", "NOWHERE", "N", "I240nA", "1"], 2, "", []),
        (["word", "0x100000000"], 2, "", []),
        (["pulse", "--count", "0"], 2, "", []),
    ]
    for args, status, out, words in cases:
        before = len(quiet_board.chip_events())
        result = subprocess.run([sys.executable, "-m", "trelk.cli", "send", *args, "-d", quiet_board.path],
                                capture_output=True, text=True, timeout=WAIT_S)
        assert (result.returncode, result.stdout) == (status, out), (args, result.stderr)
        assert quiet_board.chip_events()[before:] == words
        assert "Traceback" not in result.stderr


def test_trelk_record_pulse_every_puts_the_stimulus_plan_in_the_file(tmp_path):
    path = tmp_path / "plan.arrows"
    result = subprocess.run([sys.executable, "-m", "trelk.cli", "--virtual-event-rate", "1", "record", "--virtual",
                             "--duration", "1.2", "--pulse-every", "0.25", "--snapshot", "-o", str(path)],
                            capture_output=True, text=True, timeout=WAIT_S)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    loaded = load_recording(path)
    times = loaded.stimulus_times()
    assert len(times) == 4 and [row["command"] for row in loaded.commands] == ["send_chip_events"] * 4
    assert np.allclose(np.diff(times) * loaded.metadata["time_base"]["tick_s"], 0.25, atol=0.05)
    assert loaded.metadata["user"]["pulse_every_s"] == 0.25 and loaded.metadata["snapshot"] is not None
    assert loaded.metadata["summary"]["stop_reason"] == "completed"
    # Every pulse made its eight spikes, all in the file, just after its command (the command's tick
    # is host time on the board's clock: a busy host delays the board's answer by some ticks).
    event_times = loaded.events["time"]
    for t in times:
        assert np.count_nonzero((event_times >= t - 2) & (event_times <= t + 25)) >= 8, (t, event_times)


def test_trelk_record_pulse_every_ends_cleanly_on_sigint(tmp_path):
    path = tmp_path / "stopped.arrows"
    child = subprocess.Popen([sys.executable, "-m", "trelk.cli", "record", "--virtual", "--duration", "600",
                              "--pulse-every", "0.05", "-o", str(path)], stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + WAIT_S
        while not path.exists() or len(load_recording(path).commands) < 2:
            assert time.monotonic() < deadline and child.poll() is None
            time.sleep(0.05)  # polling the file the child writes; nothing else to wait on
        child.send_signal(signal.SIGINT)
        assert child.wait(WAIT_S) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
        child.stderr.close()
    loaded = load_recording(path)
    assert loaded.metadata["summary"]["stop_reason"] == "interrupted" and loaded.metadata["ended_cleanly"]
    assert len(loaded.commands) >= 2 and loaded.metadata["summary"]["commands"] == len(loaded.commands)


def test_stimulus_example_runs_copied_out_and_counts_every_pulse_at_zero(tmp_path):
    source = pathlib.Path(__file__).resolve().parents[2] / "examples" / "stimulus.py"
    copy = tmp_path / "stimulus.py"
    copy.write_text(source.read_text())
    result = subprocess.run([sys.executable, str(copy), "--out", str(tmp_path), "--pulses", "6", "--every", "0.1"],
                            capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    header = lines.index(next(line for line in lines if line.startswith("addr ")))
    columns = lines[header].split()[1:]
    rows = [list(map(int, line.split()[1:])) for line in lines[header + 1:header + 9]]
    # Every pulse made one spike on every address, counted in the bin centred on 0 ms.
    assert all(row[columns.index("0")] >= 6 for row in rows), result.stdout
    assert "over 6 pulses" in result.stdout and "6 commands" in result.stdout
