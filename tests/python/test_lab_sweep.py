"""Sweeps on a virtual board: what each point sets and measures, the file that keeps every finished
point whatever stops the sweep, the progress bar, and the `trelk sweep` command."""
import csv
import io
import json
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pyarrow as pa
import pytest

import pytrelk
import trelk
from lab_support import WAIT_S, publish, read_terminal, release, sent_of_type
from trelk import conversions as conv
from trelk.sweep import C2F, Current, Led, Reading, Spikes, Voltage, Waveform, load_sweep, parse_measure, \
    parse_values, steps

SET_VOLTAGE, SET_CURRENT, SET_LED, REQUEST_EVENTS = 3, 5, 6, 11
TRELK = [sys.executable, "-m", "trelk"]


@pytest.fixture
def lab(board):
    with trelk.Board(board.path) as opened:
        board.clear_requests()
        yield opened


def c2f_expected(amps, seconds):
    """The virtual board's counter 0 (input GO0_P) at a current, before its jitter of a count."""
    full_scale = pytrelk.Trelk().get_max_current(pytrelk.AdcChannel.GO0_P)
    return (10 + 50e3 * amps / full_scale) * seconds


# ---- what a point sets and measures

def test_a_voltage_sweep_sets_each_point_in_order_and_measures_it(board, lab, tmp_path):
    board.set_event_rate(2000)
    values = steps(0.0, 1.8, 0.2)
    summary = lab.sweep(setting=Voltage("ain0"), values=values, path=tmp_path / "v.arrows",
                        measure=[Reading("AOUT0"), Spikes(seconds=0.05)], metadata={"sample": "B7"})
    assert (summary.points, summary.planned, summary.stop_reason) == (10, 10, "completed")

    # The board got each point's nearest DAC code, in order, one window of events after each.
    codes = [struct.unpack_from(">H", p, 2)[0] for p in sent_of_type(board, SET_VOLTAGE)]
    assert codes == [conv.dac_code(v) for v in values]
    assert len(sent_of_type(board, REQUEST_EVENTS)) == 10

    data = load_sweep(summary.path)
    assert list(data.column("point")) == list(range(10))
    assert list(data.column("value")) == values
    assert np.allclose(data.column("set"), [conv.code_volts(c) for c in codes])
    # AOUTk reads AINk, to a few ADC counts.
    assert np.allclose(data.column("AOUT0_V"), data.column("set"), atol=3 * 0.000806)
    # A paced stream of d ms holds exactly floor(rate * d) events, all of them counted.
    assert list(data.spikes().sum(axis=1)) == [100] * 10
    assert data.column("spikes_complete").all()
    assert np.all(np.diff(data.column("elapsed_s")) > 0)

    meta = data.meta
    assert meta["ended_cleanly"] is True and meta["summary"]["stop_reason"] == "completed"
    assert meta["sweep"]["setting"] == {"kind": "voltage", "channel": "AIN0", "unit": "V"}
    assert meta["sweep"]["values"] == values
    assert meta["sweep"]["measures"] == [{"kind": "reading", "channel": "AOUT0"}, {"kind": "spikes", "seconds": 0.05}]
    assert meta["user"] == {"sample": "B7"} and meta["board"]["serial_number"] == 0xC0FFEE
    assert meta["summary"]["settings_at_end"]["dac_codes"]["AIN0"] == codes[-1]


def test_a_sweep_reads_into_pandas_with_its_metadata(lab, tmp_path):
    pytest.importorskip("pandas")
    summary = lab.sweep(setting=Voltage("AIN0"), values=[0.5, 1.0], measure=[Reading("AOUT0")],
                        path=tmp_path / "p.arrows", metadata={"sample": "B7"})
    frame = summary.load().to_pandas()
    assert list(frame["value"]) == [0.5, 1.0] and list(frame.columns[:4]) == ["point", "value", "set", "elapsed_s"]
    assert frame.attrs["trelk"]["user"] == {"sample": "B7"} and frame.attrs["trelk"]["sweep"]["values"] == [0.5, 1.0]


def test_current_and_led_sweeps_with_counters_and_waveforms(board, lab, tmp_path):
    amps = steps(0.0, 2e-6, 5e-7)
    summary = lab.sweep(setting=Current("GO0_P", "AIN0"), values=amps, measure=[C2F(seconds=0.05)],
                        path=tmp_path / "c.arrows")
    data = summary.load()
    reached = data.column("set")
    assert np.allclose(reached, amps, rtol=0.02, atol=1e-8)
    assert np.allclose(data.column("c2f_0"), [c2f_expected(a, 0.05) for a in reached], atol=2)
    assert data.meta["sweep"]["setting"] == {"kind": "current", "channel": "GO0_P", "output": "AIN0", "unit": "A"}

    lab.set_voltage_waveform(volts=[0.2, 0.9, 1.5])
    summary = lab.sweep(setting=Led(), values=parse_values("0:255:85"), path=tmp_path / "led.arrows",
                        measure=[Waveform("AIN1", "AOUT1", 1e-4)])
    data = summary.load()
    assert list(data.column("set")) == [0, 85, 170, 255] and board.led_intensity() == 255
    assert [p[2] for p in sent_of_type(board, SET_LED)] == [0, 85, 170, 255]
    assert data.column("waveform_AOUT1_V").shape == (4, 3)


# ---- refused before anything is sent

@pytest.mark.parametrize("text, expected", [
    ("0:1.8:0.05", [round(0.05 * i, 12) for i in range(37)]),
    ("1:0:-0.25", [1.0, 0.75, 0.5, 0.25, 0.0]),
    ("0:1:0.3", [0.0, 0.3, 0.6, 0.9]),
    ("0.5", [0.5]),
    ("0,1.2,0.3", [0.0, 1.2, 0.3]),
])
def test_values_in_the_command_lines_words(text, expected):
    assert parse_values(text) == expected
    assert parse_values(text)[-1] == expected[-1]  # 1.8, not 1.8000000000000003


@pytest.mark.parametrize("text, message", [
    ("0:1:0", "step is 0"), ("0:1:-0.1", "other sign"), ("0:1", "START:STOP:STEP"), ("a,1", "'a' is not a number"),
    ("0:1e9:1e-3", "too many"), ("0:inf:1", "not a finite number"),
])
def test_values_that_make_no_sweep_are_refused(text, message):
    with pytest.raises(ValueError, match=message):
        parse_values(text)


@pytest.mark.parametrize("text, measure", [
    ("spikes=1s", Spikes(1.0)), ("spikes=250ms", Spikes(0.25)), ("c2f=0.1", C2F(0.1)), ("read=aout3", Reading("AOUT3")),
    ("read=GO0_P", Reading("GO0_P")), ("waveform=AIN1,AOUT1,1e-4", Waveform("AIN1", "AOUT1", 1e-4)),
])
def test_measures_in_the_command_lines_words(text, measure):
    assert parse_measure(text) == measure


@pytest.mark.parametrize("text, message", [
    ("spikes", "give one of"), ("spikes=0s", "too short"), ("spikes=70s", "out of range"), ("volts=1", "unknown"),
    ("read=AIN0", "unknown ADC input"), ("waveform=AIN1,AOUT1", "OUTPUT,INPUT,INTERVAL"), ("c2f=1x", "not a duration"),
])
def test_measures_that_cannot_be_taken_are_refused(text, message):
    with pytest.raises(ValueError, match=message):
        parse_measure(text)


def test_a_sweep_refuses_a_bad_point_or_a_busy_stream_before_it_starts(board, lab, tmp_path):
    path = tmp_path / "s.arrows"
    with pytest.raises(ValueError, match=r"sweep point 2: voltage 1.9 V is out of range"):
        lab.sweep(setting=Voltage("AIN0"), values=[0.1, 0.2, 1.9], measure=[Reading("AOUT0")], path=path)
    with pytest.raises(ValueError, match="sweep point 1: LED intensity 2.5"):
        lab.sweep(setting=Led(), values=[1, 2.5], measure=[Reading("AOUT0")], path=path)
    with pytest.raises(ValueError, match="at least one measure"):
        lab.sweep(setting=Led(), values=[1], measure=[], path=path)
    lab.request_events(seconds=5.0)
    with pytest.raises(trelk.BoardError, match="already being streamed"):
        lab.sweep(setting=Led(), values=[1], measure=[Spikes(0.1)], path=path)
    (tmp_path / "old.arrows").write_text("keep me")
    with pytest.raises(FileExistsError, match="already exists"):
        lab.sweep(setting=Led(), values=[1], measure=[Reading("AOUT0")], path=tmp_path / "old.arrows")
    assert not path.exists() and (tmp_path / "old.arrows").read_text() == "keep me"
    assert sent_of_type(board, SET_VOLTAGE) == [] and sent_of_type(board, SET_LED) == []


def test_a_failure_closes_the_file_with_the_points_done(lab, tmp_path):
    class Refused(Exception):
        pass

    def fail_at_third(row):
        if row["point"] == 2:
            raise Refused("the script gave up")

    with pytest.raises(Refused):
        lab.sweep(setting=Voltage("AIN0"), values=steps(0, 1, 0.1), measure=[Reading("AOUT0")],
                  path=tmp_path / "f.arrows", on_point=fail_at_third)
    data = load_sweep(tmp_path / "f.arrows")
    assert len(data.table) == 3 and data.meta["ended_cleanly"] is False
    assert data.meta["summary"]["stop_reason"] == "failed" and "the script gave up" in data.meta["summary"]["error"]


# ---- whatever stops the sweep, the points finished stay

SWEEP_CHILD = """
import sys, pytrelk_virtual, trelk
from trelk.sweep import Voltage, Reading, steps
with pytrelk_virtual.VirtualBoard() as virtual, trelk.Board(virtual.path) as board:
    summary = board.sweep(setting=Voltage("AIN0"), values=steps(0, 1.8, 0.001), measure=[Reading("AOUT0")],
                          settle_seconds=0.01, path=sys.argv[1], on_point=lambda row: print(row["point"], flush=True))
print(summary.stop_reason, summary.points, flush=True)
"""


def start_sweep(tmp_path, path):
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(SWEEP_CHILD))
    return subprocess.Popen([sys.executable, str(script), str(path)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_points(child, count):
    for _ in range(count):
        line = child.stdout.readline()
        assert line, child.stderr.read()
    return int(line)


def test_a_killed_sweep_leaves_every_finished_point_readable(tmp_path):
    path = tmp_path / "killed.arrows"
    with start_sweep(tmp_path, path) as child:
        try:
            done = wait_points(child, 3) + 1
        finally:
            child.kill()
    assert child.returncode == -signal.SIGKILL
    data = load_sweep(path)
    assert len(data.table) >= done and data.meta["summary"] is None and data.meta["ended_cleanly"] is False
    assert list(data.column("point")) == list(range(len(data.table)))
    # Arrow's own one-call reader takes the killed file as it is.
    assert pa.ipc.open_stream(str(path)).read_all().num_rows == len(data.table)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_ctrl_c_ends_the_sweep_cleanly_with_the_points_done(tmp_path, signum):
    path = tmp_path / "stopped.arrows"
    with start_sweep(tmp_path, path) as child:
        try:
            wait_points(child, 2)
            child.send_signal(signum)
            out, err = child.communicate(timeout=WAIT_S)
        finally:
            child.kill()
    assert child.returncode == 0, err
    reason, points = out.splitlines()[-1].split()
    data = load_sweep(path)
    assert reason == "interrupted" and len(data.table) == int(points) >= 2
    assert data.meta["ended_cleanly"] is True and data.meta["summary"]["points"] == int(points) < 1801


# ---- the command

def run_trelk(*args, **kwargs):
    return subprocess.run([*TRELK, *map(str, args)], capture_output=True, text=True, timeout=WAIT_S, **kwargs)


def test_the_command_writes_the_file_csv_rows_and_a_plot(board, tmp_path):
    path, plot = tmp_path / "curve.arrows", tmp_path / "curve.png"
    result = run_trelk("-d", board.path, "sweep", "voltage", "AIN2", "0:1:0.25", "-m", "read=AOUT2",
                       "--measure", "spikes=20ms", "--settle", "0.01", "-o", path, "--plot", plot, "--meta", "run=7")
    assert result.returncode == 0, result.stderr
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    data = load_sweep(path)
    assert [float(r["AOUT2_V"]) for r in rows] == list(data.column("AOUT2_V").astype(np.float32))
    assert [int(r["spikes_3"]) for r in rows] == list(data.column("spikes_3"))
    assert [float(r["value"]) for r in rows] == [0, 0.25, 0.5, 0.75, 1.0]
    assert data.meta["user"] == {"run": "7"} and data.meta["sweep"]["settle_s"] == 0.01
    assert plot.read_bytes().startswith(b"\x89PNG") and "plot written" in result.stderr
    assert "points" not in result.stderr  # no progress bar where standard error is no terminal

    # Current through a DAC, counters on stdout too.
    result = run_trelk("-d", board.path, "sweep", "current", "GO0_P", "0,1e-6", "--dac", "AIN0", "-m", "c2f=50ms",
                       "-o", tmp_path / "c.arrows")
    assert result.returncode == 0, result.stderr
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    assert int(rows[1]["c2f_0"]) == pytest.approx(c2f_expected(float(rows[1]["set"]), 0.05), abs=2)


@pytest.mark.parametrize("args, status, message", [
    (["voltage", "AIN0", "0:2:1", "-m", "read=AOUT0"], 2, "sweep point 2 (2): voltage 2 V is out of range"),
    (["voltage", "AOUT0", "0:1:1", "-m", "read=AOUT0"], 2, "unknown DAC output"),
    (["led", "0:255:5", "-m", "spikes=1x"], 2, "not a duration"),
    (["led", "0,300", "-m", "read=AOUT0"], 2, "sweep point 1 (300): LED intensity 300 is out of range"),
    (["current", "GO0_P", "0:1:1", "-m", "read=AOUT0"], 2, "the following arguments are required: --dac"),
    (["voltage", "AIN0", "0:1:1", "-m", "read=AOUT0", "--plot", "x.nope"], 2, "not an image format"),
    (["voltage", "AIN0", "0:1:1", "-m", "read=AOUT0", "-o", "EXISTS"], 1, "already exists: choose another name, "
                                                                         "or add --overwrite"),
])
def test_the_command_refuses_before_touching_the_board(board, tmp_path, args, status, message):
    existing = tmp_path / "exists.arrows"
    existing.write_text("keep me")
    args = [str(existing) if a == "EXISTS" else a for a in args]
    if "-o" not in args:
        args += ["-o", tmp_path / "new.arrows"]
    board.clear_requests()
    result = run_trelk("-d", board.path, "sweep", *args)
    assert result.returncode == status and message in result.stderr, result.stderr
    assert result.stderr.count("\n") == 1 and result.stdout == ""
    assert board.requests() == [] and existing.read_text() == "keep me" and not (tmp_path / "new.arrows").exists()


def test_every_sweep_command_has_help():
    for command in (["sweep"], ["sweep", "voltage"], ["sweep", "current"], ["sweep", "led"]):
        result = run_trelk(*command, "--help")
        assert result.returncode == 0 and result.stdout.startswith("usage: trelk " + " ".join(command))


def test_the_progress_bar_shows_on_a_terminal_only(board, tmp_path):
    master, slave = pty.openpty()
    child = subprocess.Popen([*TRELK, "-d", board.path, "sweep", "voltage", "AIN0", "0:0.5:0.1", "-m", "read=AOUT0",
                              "-o", tmp_path / "p.arrows"], stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    try:
        shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", read_terminal(master).decode())  # colours, cursor
    finally:
        os.close(master)
        out, _ = child.communicate(timeout=WAIT_S)
    assert child.returncode == 0, shown
    assert "6/6 points" in shown and "voltage AIN0 0.5 V" in shown and shown.endswith("\r\n")
    assert len(out.splitlines()) == 7  # the data still goes to stdout, header and six rows
    quiet = run_trelk("-d", board.path, "sweep", "voltage", "AIN0", "0:0.5:0.1", "-m", "read=AOUT0", "-o",
                      tmp_path / "q.arrows", "--progress")
    # Asked for where standard error is no terminal: its last state, once, in plain text.
    assert quiet.returncode == 0 and "6/6 points" in quiet.stderr and "\x1b" not in quiet.stderr


# ---- `trelk list`: rich's table on a terminal, one plain line per board elsewhere

def test_the_board_list_is_a_table_on_a_terminal_and_plain_lines_elsewhere(tmp_path):
    environment = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path), COLUMNS="80")
    os.chmod(tmp_path, 0o700)
    (tmp_path / "trelk" / "boards").mkdir(parents=True)
    long_path = "/tmp/" + "a-very-long-directory-name/" * 5 + "ttyTRELK"
    announcement = json.dumps({"path": long_path, "pty": "/dev/pts/99", "pid": os.getpid(), "serial_number": 7,
                               "firmware": [1, 12, 5], "started_utc": "2024-05-01T12:00:00Z"})
    publisher = publish(tmp_path / "trelk" / "boards" / "1-1.json", announcement)
    try:
        piped = run_trelk("list", "--no-probe", env=environment)
        master, slave = pty.openpty()
        child = subprocess.Popen([*TRELK, "list", "--no-probe"], stdout=slave, stderr=subprocess.PIPE, env=environment)
        os.close(slave)
        try:
            shown = read_terminal(master).decode()
        finally:
            os.close(master)
            child.communicate(timeout=WAIT_S)
    finally:
        release(publisher)
    assert piped.returncode == 0 and child.returncode == 0
    header, row = piped.stdout.splitlines()
    assert header.split() == ["DEVICE", "KIND", "USB", "ID", "USB", "SERIAL", "FIRMWARE", "SERIAL", "NUMBER", "STATE"]
    assert row.split()[0] == long_path and row == row.rstrip() and "7 (0x7)" in row  # whole, however wide
    assert "\x1b[" not in piped.stdout
    assert "\x1b[1mDEVICE" in shown and "7 (0x7)" in shown  # a bold header, fitted to the terminal's 80 columns
    assert max(len(re.sub(r"\x1b\[[0-9;]*m", "", line)) for line in shown.splitlines()) <= 80
