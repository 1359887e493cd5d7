"""A whole experiment on a virtual board, as a lab runs one: set the biases, stimulate the chip while
its spikes are recorded, sweep a bias through 20 points, then put the recording into NWB (checked by
pynwb's validator and nwbinspector) and into neo spike trains. Each stage is a function of its own,
so a stage can be replaced (a recording in the background with pulses on a schedule, say) and the
checks of the others stay."""
import json
import time

import numpy as np
import pytest

pynwb = pytest.importorskip("pynwb")
nwbinspector = pytest.importorskip("nwbinspector")
pytest.importorskip("neo")

import pytrelk  # noqa: E402
import trelk  # noqa: E402
from trelk.nwb import export_nwb  # noqa: E402
from trelk.recording import load_recording, to_neo  # noqa: E402
from trelk.sweep import Reading, Spikes, Voltage, load_sweep, plot_sweep, steps  # noqa: E402

BIASES_V = {"AIN1": 0.6, "AIN2": 1.2}
BIAS_CURRENT = ("GO0_P", 1e-6, "AIN3")
SUBJECT = {"subject_id": "chip-7", "species": "Mus musculus", "sex": "U", "age": "P90D",
           "description": "the tissue on the chip"}
PULSES = 4


def set_biases(board):
    set_to = {name: board.set_voltage(channel=name, volts=volts) for name, volts in BIASES_V.items()}
    channel, amps, dac = BIAS_CURRENT
    return set_to, board.set_current(channel=channel, amps=amps, output=dac)


def stimulate_and_record(board, path):
    """A recording in the background while the script pulses the chip every 0.25 s: each pulse makes
    one spike on every address, and goes into the file's command table."""
    with board.recording(path, metadata={"stimulus": f"{PULSES} pulses"}) as rec:
        for _ in range(PULSES):
            started = time.monotonic()
            board.send_chip_events([pytrelk.Vorix.generate_pulse_event()])
            while time.monotonic() - started < 0.25:
                assert not rec.wait(0.01)  # the schedule under test: time has to pass
    return rec.summary


def sweep_bias(board, path):
    return board.sweep(setting=Voltage("AIN0"), values=steps(0.0, 1.8, 1.8 / 19), settle_seconds=0.005,
                       measure=[Spikes(seconds=0.02), Reading("AOUT0")], path=path)


def serious_findings(path):
    serious = {nwbinspector.Importance.CRITICAL, nwbinspector.Importance.BEST_PRACTICE_VIOLATION,
               nwbinspector.Importance.PYNWB_VALIDATION, nwbinspector.Importance.ERROR}
    return [(m.check_function_name, m.message) for m in nwbinspector.inspect_nwbfile(nwbfile_path=str(path))
            if m.importance in serious]


def test_a_whole_experiment(board, tmp_path):
    board.set_event_rate(1000)
    with trelk.Board(board.path) as lab:
        voltages, current = set_biases(lab)
        recorded = stimulate_and_record(lab, tmp_path / "run.arrows")
        swept = sweep_bias(lab, tmp_path / "curve.arrows")

    # The recording: the spikes the pulses made, and the biases in force.
    loaded = load_recording(recorded.path)
    events, meta = loaded
    assert recorded.stop_reason == "completed" and meta["ended_cleanly"]
    stimuli = loaded.stimulus_times()
    assert len(stimuli) == PULSES and np.allclose(np.diff(stimuli) * meta["time_base"]["tick_s"], 0.25, atol=0.05)
    assert all(meta["settings"]["voltages_V"][name] == volts for name, volts in voltages.items())
    assert meta["settings"]["currents_A"]["GO0_P"] == current and meta["user"] == {"stimulus": "4 pulses"}
    counts = np.bincount(events["address"], minlength=8)
    assert counts.min() >= PULSES and counts.sum() == len(events) == recorded.events

    # The sweep: 20 points, the input following the output, and a curve drawn.
    curve = load_sweep(swept.path)
    assert swept.points == 20 and curve.meta["ended_cleanly"]
    assert np.allclose(curve.column("AOUT0_V"), curve.column("set"), atol=0.003)
    assert curve.column("spikes_complete").all() and list(curve.spikes().sum(axis=1)) == [20] * 20
    assert curve.meta["settings"]["voltages_V"]["AIN2"] == voltages["AIN2"]  # the biases stayed during it
    plot_sweep(curve, tmp_path / "curve.png")
    assert (tmp_path / "curve.png").read_bytes().startswith(b"\x89PNG")

    # NWB: valid, clean for an archive, the same spikes, the biases on the device.
    nwb = export_nwb(recorded.path, tmp_path / "run.nwb", subject=SUBJECT, experimenter=["Kim, Ada"])
    result = pynwb.validate(path=str(nwb))
    assert list(result[0] if isinstance(result, tuple) else result) == []
    assert serious_findings(nwb) == []
    with pynwb.NWBHDF5IO(str(nwb), "r") as io:
        nwbfile = io.read()
        assert [len(nwbfile.units.get_unit_spike_times(a)) for a in range(8)] == list(counts)
        settings = json.loads(nwbfile.devices["TRELK board"].description.split("(JSON): ", 1)[1])
        assert settings["voltages_V"]["AIN1"] == voltages["AIN1"]
        stimuli_table = nwbfile.intervals["stimuli"]
        assert list(stimuli_table["command"][:]) == ["send_chip_events"] * PULSES
        assert np.allclose(np.diff(stimuli_table["start_time"][:]), 0.25, atol=0.05)
        nwb_times = [np.asarray(nwbfile.units.get_unit_spike_times(a)) for a in range(8)]

    # neo: one train per address, the same times as the NWB file's.
    trains = to_neo(recorded.path)
    assert [len(t) for t in trains] == list(counts)
    for train, times in zip(trains, nwb_times):
        assert np.allclose(train.times.rescale("s").magnitude, times) and train.t_start.item() == 0.0
        assert train.t_stop.item() >= times.max()
