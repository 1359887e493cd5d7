"""trelk.Board against the virtual board: what reaches the board (its request log), the arrays and
values a script gets back, the errors before anything is sent, and how the device is held and
released."""
import json
import logging
import math
import os
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import pytrelk
import pytrelk_virtual
import trelk
from lab_support import WAIT_S, held_by_child, release, sent, sent_of_type
from trelk import conversions as conv
from trelk import events as lab_events

SET_VOLTAGE, SET_WAVEFORM, SET_LED, SET_BIT_DEPTH = 3, 4, 6, 7
ACQUIRE_WAVEFORM, ACQUIRE_TRANSIENT, REQUEST_EVENTS, READ_C2F, SEND_EVENTS, GET_SN = 9, 10, 11, 12, 14, 15


@pytest.fixture
def lab(board):
    with trelk.Board(board.path) as opened:
        board.clear_requests()
        yield opened


def word(packet, offset):
    return struct.unpack_from(">H", packet, offset)[0]


def assert_nothing_sent(board, lab):
    # A request with a reply after the refused call: anything the refused call had written would
    # be in the log ahead of its answer.
    lab.serial_number()
    assert sent(board) == [b"\x3c\x00"]


# ---- what the board receives

def test_durations_go_out_as_the_nearest_whole_millisecond(board, lab):
    # pytrelk alone sends 999 for 1.0 s (and 499 for 0.5 s): every millisecond count must arrive
    # as asked, across the low end and the top of the range.
    counts = list(range(0, 2001)) + list(range(65000, 65536))
    for ms in counts:
        lab.request_events(seconds=ms / 1000)
    assert board.wait_for_requests(len(counts), WAIT_S)
    got = [word(p, 2) for p in sent_of_type(board, REQUEST_EVENTS)]
    assert got == counts
    lab.request_events(seconds=0)


@pytest.mark.parametrize("seconds, ms", [(1.0, 1000), (0.5, 500), (0.01, 10), (1.0004, 1000), (0.0015, 2)])
def test_counter_readings_last_the_nearest_millisecond(board, lab, seconds, ms):
    counts = lab.read_c2f(seconds=seconds)
    assert counts.dtype == np.uint32 and counts.shape == (16,)
    assert [word(p, 2) for p in sent_of_type(board, READ_C2F)] == [ms]


def test_every_dac_code_survives_a_round_trip(board, lab):
    # The voltage the board reports for a code, fed back in, must set that same code: pytrelk's
    # truncation alone lowers about half of them by one step.
    for code in range(conv.MAX_DAC_CODE + 1):
        volts = conv.code_volts(code)
        assert lab.set_voltage(channel="AIN3", volts=volts) == volts
    got = [word(p, 2) for p in sent_of_type(board, SET_VOLTAGE)]
    assert got == list(range(conv.MAX_DAC_CODE + 1))
    assert board.dac_code(3) == conv.MAX_DAC_CODE


@pytest.mark.parametrize("volts, code", [
    (1.8, 1022), (0.5, 284), (1.0, 568), (0.0, 0),
    (0.001759531, 1),   # one step: pytrelk alone sends 0
    (1.7982407, 1022),  # the voltage 1.8 V gives, fed back: pytrelk alone sends 1021
    (0.0008, 0), (0.0009, 1),
])
def test_voltages_set_the_nearest_dac_code(board, lab, volts, code):
    result = lab.set_voltage(channel=pytrelk.DacChannel.AIN0, volts=volts)
    assert sent_of_type(board, SET_VOLTAGE) == [b"\x0c\x03" + struct.pack(">HB", code, 0)]
    assert result == conv.code_volts(code)
    assert lab.settings()["voltages_V"]["AIN0"] == result


def test_waveform_points_and_steps_keep_their_codes(board, lab):
    codes = [0, 1, 284, 568, 1021, 1022]
    returned = lab.set_voltage_waveform(volts=np.array([conv.code_volts(c) for c in codes]))
    assert isinstance(returned, np.ndarray) and returned.dtype == np.float64
    packet = sent_of_type(board, SET_WAVEFORM)[0]
    assert list(struct.unpack_from(f">{len(codes)}H", packet, 2)) == codes
    assert list(returned) == [conv.code_volts(c) for c in codes]

    lab.acquire_transient(output="AIN1", input="AOUT1", interval_seconds=1e-4, step_volts=conv.code_volts(1021))
    assert word(sent_of_type(board, ACQUIRE_TRANSIENT)[0], 2) == 1021


def test_sample_intervals_go_out_as_the_nearest_microsecond(board, lab):
    intervals = list(range(22, 1201)) + list(range(65300, 65536))
    for us in intervals:
        lab.acquire_transient(output="AIN0", input="AOUT0", interval_seconds=us * 1e-6, step_volts=0.5)
    got = [word(p, 4) for p in sent_of_type(board, ACQUIRE_TRANSIENT)]
    assert got == intervals

    board.clear_requests()
    for us in (98, 100, 1000, 10000, 65535):
        lab.acquire_waveform(output="AIN0", input="AOUT0", interval_seconds=us * 1e-6)
    assert [word(p, 2) for p in sent_of_type(board, ACQUIRE_WAVEFORM)] == [98, 100, 1000, 10000, 65535]


def test_acquisitions_return_arrays_in_units(board, lab):
    board.set_time_constant(0)
    board.set_sample_count(20)
    lab.set_voltage(channel="AIN2", volts=0.2)
    samples = lab.acquire_transient(output="AIN2", input="AOUT2", interval_seconds=5e-5, step_volts=1.0)
    assert isinstance(samples, np.ndarray) and samples.dtype == np.float64 and samples.shape == (20,)
    assert samples[0] == pytest.approx(0.2, abs=0.01)  # before the step
    assert samples[1:] == pytest.approx(1.0, abs=0.01)
    assert lab.read_voltage(channel="aout2") == pytest.approx(0.2, abs=0.01)  # the step does not stay


def test_the_minimum_interval_follows_the_bit_depth(board, lab):
    with pytest.raises(ValueError, match=r"interval at 12 bits 8\.2e-05 s is out of range: give 9\.8e-05 to 0\.065535 s"):
        lab.acquire_waveform(output="AIN0", input="AOUT0", interval_seconds=82e-6)
    lab.set_bit_depth(bits=10)
    lab.acquire_waveform(output="AIN0", input="AOUT0", interval_seconds=82e-6)
    lab.acquire_transient(output="AIN0", input="AOUT0", interval_seconds=6e-6, step_volts=0.1)
    assert [p[0:2] for p in sent(board)] == [b"\x1c\x01", b"\x24\x04", b"\x28\x06"]
    assert word(sent(board)[1], 2) == 82 and word(sent(board)[2], 4) == 6


# ---- refused before anything is sent

@pytest.mark.parametrize("call, message", [
    (lambda b: b.set_voltage(channel="AIN99", volts=1.0), r"unknown DAC output 'AIN99': use one of AIN0, .*, TP"),
    (lambda b: b.set_voltage(channel="AOUT0", volts=1.0), r"unknown DAC output 'AOUT0'"),
    (lambda b: b.set_voltage(channel=pytrelk.AdcChannel.AOUT0, volts=1.0), r"is an input, not a DAC output"),
    (lambda b: b.set_voltage(channel="AIN0", volts=math.nan), r"voltage is NaN"),
    (lambda b: b.set_voltage(channel="AIN0", volts=1.81), r"voltage 1\.81 V is out of range: give 0 to 1\.8 V"),
    (lambda b: b.set_voltage(channel="AIN0", volts=-0.001), r"out of range: give 0 to 1\.8 V"),
    (lambda b: b.set_voltage(channel="AIN0", volts="1"), r"voltage '1' is not a number of volts"),
    (lambda b: b.set_voltage_waveform(volts=[0.1, 0.2, 2.0]), r"waveform point 2: voltage 2 V is out of range: give 0 to 1\.8 V"),
    (lambda b: b.set_voltage_waveform(volts=[0.1] * 512), r"waveform of 512 points is too long: give 0 to 511"),
    (lambda b: b.read_voltage(channel="GO0_P"), r"GO0_P is a current input, not a voltage input: use one of AOUT0"),
    (lambda b: b.read_current(channel="AOUT0"), r"AOUT0 is a voltage input, not a current input"),
    (lambda b: b.set_current(channel="GO0_P", amps=1.0, output="GO0"), r"current 1 A is out of range for GO0_P: give 0 to 3\.\d+e-05 A"),
    (lambda b: b.set_current(channel="GO0_P", amps=1e-6, output="X"), r"unknown DAC output 'X'"),
    (lambda b: b.set_led(intensity=256), r"LED intensity 256 is out of range: give 0 to 255"),
    (lambda b: b.set_led(intensity=1.5), r"not a whole number"),
    (lambda b: b.set_bit_depth(bits=11), r"bit depth 11 is not supported: use 10 or 12"),
    (lambda b: b.request_events(seconds=65.536), r"duration 65\.536 s is out of range: give 0 to 65\.535 s"),
    (lambda b: b.request_events(seconds=-1), r"duration -1 s is out of range"),
    (lambda b: b.read_c2f(seconds=math.inf), r"duration inf s is out of range"),
    (lambda b: b.acquire_waveform(output="AIN0", input="AOUT0", interval_seconds=0.0656), r"give 9\.8e-05 to 0\.065535 s"),
    (lambda b: b.acquire_transient(output="AIN0", input="AOUT0", interval_seconds=1e-4, step_volts=2.0), r"step voltage 2 V is out of range"),
    (lambda b: b.acquire_transient(output="AIN0", input="AOUT0", interval_seconds=math.nan, step_volts=1.0), r"interval at 12 bits is NaN"),
    (lambda b: b.send_chip_events([786432]), r"786432 is not a chip input event"),
    (lambda b: b.reset(kind="warm"), r"unknown reset kind 'warm': use soft or hard"),
    (lambda b: b.set_voltage(channel="AIN0", volts=1.8000000001), r"voltage 1\.8000000001 V is out of range"),
    (lambda b: b.set_voltage(channel="AIN0", volts=10**400), r"voltage inf V is out of range: give 0 to 1\.8 V"),
    (lambda b: b.request_events(seconds=-10**400), r"duration -inf s is out of range"),
    (lambda b: b.set_voltage_waveform(volts="0.5"), r"waveform '0\.5' is not a sequence of voltages"),
    (lambda b: b.set_voltage_waveform(volts=0.5), r"waveform 0\.5 is not a sequence of voltages"),
    (lambda b: b.set_voltage_waveform(volts=[[0.1, 0.2], [0.3, 0.4]]), r"is not a sequence of voltages"),
    (lambda b: b.set_voltage_waveform(volts=["0.1", "0.2"]), r"waveform point 0: voltage '0\.1' is not a number"),
    (lambda b: b.min_interval_seconds("bogus"), r"unknown acquisition kind 'bogus': use waveform or transient"),
])
def test_bad_values_are_refused_with_one_clear_line_and_nothing_sent(board, lab, call, message):
    with pytest.raises(ValueError, match=message) as error:
        call(lab)
    assert "\n" not in str(error.value)
    assert_nothing_sent(board, lab)


# ---- the chip, the record of what was set

def test_chip_events_go_out_in_requests_of_at_most_255(board, lab):
    pulse = pytrelk.Vorix.generate_pulse_event()
    bias = pytrelk.Vorix.generate_biasgen_event(pytrelk.Vorix.BiasAddress.WTA_VGAIN_P, pytrelk.Vorix.BiasType.N,
                                                pytrelk.Vorix.BiasGenMasterCurrent.I240nA, 128)
    events = [bias] * 299 + [pulse]
    lab.send_chip_events(events)
    assert [len(p) for p in sent_of_type(board, SEND_EVENTS)] == [2 + 4 * 255, 2 + 4 * 45]
    assert board.chip_events() == [e.event for e in events]
    assert lab.settings()["chip_events"] == [e.event for e in events]


def test_settings_record_what_was_set_and_a_reset_clears_it(board, lab):
    lab.set_voltage(channel="AIN5", volts=1.0)
    lab.set_voltage_waveform(volts=[0.5, 1.8])
    lab.set_current(channel="GO0_P", amps=1e-6, output="GO0")
    lab.set_led(intensity=200)
    lab.set_bit_depth(bits="10")
    lab.send_chip_events([pytrelk.Vorix.generate_pulse_event()])
    settings = lab.settings()
    assert json.loads(json.dumps(settings)) == settings
    assert settings["device"] == board.path
    assert settings["firmware_version"] == [1, 12, 5] and settings["serial_number"] == 0xC0FFEE
    assert settings["voltages_V"]["AIN5"] == conv.code_volts(568) and settings["dac_codes"]["AIN5"] == 568
    assert settings["voltages_V"]["AIN0"] == 0.0 and len(settings["voltages_V"]) == 32
    assert settings["voltage_waveform_V"] == [conv.code_volts(284), conv.code_volts(1022)]
    assert settings["currents_A"]["GO0_P"] == pytest.approx(1e-6, rel=0.05)
    assert (settings["led_intensity"], settings["bit_depth"]) == (200, 10)
    assert settings["chip_events"] == [pytrelk.Vorix.generate_pulse_event().event]

    assert lab.reset(kind="soft") == pytrelk.TeensyStatus.Success
    cleared = lab.settings()
    assert cleared["voltages_V"]["AIN5"] == 0.0 and cleared["currents_A"]["GO0_P"] == 0.0
    assert (cleared["led_intensity"], cleared["bit_depth"], cleared["chip_events"]) == (0, 12, [])
    assert cleared["voltage_waveform_V"] == settings["voltage_waveform_V"]  # a soft reset keeps it
    # The identity is asked for once, not on every call.
    assert len(sent_of_type(board, GET_SN)) == 1


# ---- opening, holding and releasing the device

def test_close_releases_the_device_at_once_and_later_use_says_so(board):
    opened = trelk.Board(board.path)
    opened.close()
    opened.close()  # a second close does nothing
    assert opened.closed
    again = pytrelk.Trelk()
    again.open(board.path)  # refused while any object of this process still held it
    del again
    for use in (lambda: opened.read_voltage(channel="AOUT0"), lambda: opened.set_voltage(channel="AIN0", volts=1)):
        with pytest.raises(trelk.BoardError, match=f"^the board on {board.path} is closed: open it again"):
            use()
    with trelk.Board(board.path) as in_block:
        in_block.set_led(intensity=1)
    assert in_block.closed
    with trelk.Board(board.path):
        pass


OPEN_AND_CLOSE = """
import sys, trelk
with trelk.Board(sys.argv[1], lock_timeout=0) as board:
    print(board.serial_number())
"""


def test_close_releases_the_device_while_references_to_it_remain(board):
    """A failure in a `with` block leaves a traceback whose frame still holds the board and its
    pytrelk object: the device is released all the same, for another process and for this one."""
    try:
        with trelk.Board(board.path) as opened:
            underneath = opened.trelk
            raise KeyError("a failure in the block")
    except KeyError as error:
        kept = error  # its traceback's frame keeps `opened` and `underneath`
    assert kept.__traceback__ is not None
    other = subprocess.run([sys.executable, "-c", OPEN_AND_CLOSE, board.path], capture_output=True, text=True,
                           timeout=WAIT_S)
    assert other.returncode == 0 and other.stdout.strip().isdigit(), other.stderr
    with trelk.Board(board.path, lock_timeout=0) as again:
        again.set_led(intensity=3)
    # The pytrelk object kept refuses every use, with what happened, and no crash.
    for use in (underneath.get_bit_depth, lambda: underneath.set_led_intensity(1), underneath.read_events,
                lambda: lab_events.pending_events(underneath)):
        with pytest.raises(TypeError, match="no board behind it: its device was released"):
            use()
    with pytest.raises(trelk.BoardError, match="is closed"):
        opened.read_voltage(channel="AOUT0")
    opened.close()
    del kept


def test_a_device_held_by_another_process_fails_at_once_naming_the_pid(board):
    with held_by_child(board.path) as child:
        told = []
        start = time.monotonic()
        with pytest.raises(trelk.BoardBusyError) as error:
            trelk.Board(board.path, on_wait=told.append)
        assert time.monotonic() - start < WAIT_S
        assert str(error.value).startswith(f"{board.path} is held by pid {child.pid} (python")
        assert error.value.pids == [child.pid]
        assert told == []  # no time-out given: no waiting, nothing to tell


def test_lock_timeout_tells_once_and_gives_up(board):
    with held_by_child(board.path) as child:
        told = []
        start = time.monotonic()
        with pytest.raises(trelk.BoardBusyError, match=f"held by pid {child.pid} .*after waiting 0.3 s"):
            trelk.Board(board.path, lock_timeout=0.3, on_wait=told.append)
        assert time.monotonic() - start >= 0.3
        assert len(told) == 1
        assert told[0].startswith(f"waiting for {board.path}: held by pid {child.pid} (python")


def test_lock_timeout_opens_once_the_holder_lets_go(board):
    with held_by_child(board.path) as child:
        # The holder is let go from inside the wait, the moment we are told it holds the device.
        with trelk.Board(board.path, lock_timeout=WAIT_S, on_wait=lambda message: release(child)) as opened:
            assert opened.serial_number() == 0xC0FFEE
        assert child.returncode == 0


def test_waiting_is_a_log_record_by_default_never_a_print(board, capfd, caplog):
    """The library prints nothing of its own: a script decides through logging what it sees."""
    caplog.set_level(logging.INFO, logger="trelk")
    with held_by_child(board.path) as child:
        with pytest.raises(trelk.BoardBusyError):
            trelk.Board(board.path, lock_timeout=0.05)
        assert capfd.readouterr() == ("", "")
        [told] = [r for r in caplog.records if r.name.startswith("trelk")]
        assert (told.name, told.levelno) == ("trelk.board", logging.INFO)
        assert told.getMessage().startswith(f"waiting for {board.path}: held by pid {child.pid} (python")


def test_a_device_open_in_this_process_is_refused_without_waiting(board):
    holder = pytrelk.Trelk()
    holder.open(board.path)
    start = time.monotonic()
    with pytest.raises(trelk.BoardBusyError, match=f"{board.path} is already open in this process"):
        trelk.Board(board.path, lock_timeout=WAIT_S)
    assert time.monotonic() - start < WAIT_S / 2


def test_paths_that_are_no_board_are_refused_clearly(tmp_path):
    regular = tmp_path / "file"
    regular.write_text("")
    cases = [
        (str(tmp_path / "missing"), "no such device: is the board plugged in?"),
        (str(regular), "is not a serial device (not a character device)"),
        (str(tmp_path), "is not a serial device (not a character device)"),
        ("/dev/null", "is not a serial device (not a terminal)"),
    ]
    for path, message in cases:
        with pytest.raises(trelk.BoardError) as error:
            trelk.Board(path)
        assert str(error.value).startswith(path) and message in str(error.value), path


def test_open_finds_the_one_board_or_says_why_not():
    with pytrelk_virtual.VirtualBoard(serial_number=7) as first, \
            pytrelk_virtual.VirtualBoard(serial_number=8) as second:
        one = [trelk.BoardInfo(path=first.path, kind="virtual", serial_number=7)]
        two = one + [trelk.BoardInfo(path=second.path, kind="virtual", serial_number=8)]
        with trelk.Board.open(boards=one) as opened:
            assert opened.path == first.path
        with pytest.raises(trelk.BoardError, match="no TRELK board found: plug one in"):
            trelk.Board.open(boards=[])
        with pytest.raises(trelk.BoardError, match=f"found 2 boards, choose one by device path or serial number: "
                                                   f"{first.path} .*; {second.path}"):
            trelk.Board.open(boards=two)
        with trelk.Board.open(serial_number=8, boards=two) as opened:
            assert opened.path == second.path and opened.serial_number() == 8
        with pytest.raises(trelk.BoardError, match=r"no board with serial number 9 \(0x9\): found "):
            trelk.Board.open(serial_number=9, boards=two)
        with pytest.raises(ValueError, match="not both"):
            trelk.Board.open(first.path, serial_number=7)
        for bad in (-1, 2**32, 1.0, "7"):
            with pytest.raises(ValueError, match=r"serial number .* give 0 to 4294967295"):
                trelk.Board.open(serial_number=bad, boards=two)


def test_a_board_found_by_serial_number_must_say_it_over_the_link():
    with pytrelk_virtual.VirtualBoard(serial_number=12648430) as board:
        claimed = [trelk.BoardInfo(path=board.path, kind="virtual", serial_number=99)]
        with pytest.raises(trelk.BoardError, match=f"{board.path} answered serial number 12648430, not 99"):
            trelk.Board.open(serial_number=99, boards=claimed)
        with trelk.Board(board.path):  # the refused one let go of the device
            pass


@pytest.mark.parametrize("timeout", [-5, -1e-9, math.nan, "1", True])
def test_a_lock_timeout_that_is_no_duration_is_refused(board, timeout):
    with pytest.raises(ValueError, match=r"lock time-out .* give 0 or more"):
        trelk.Board(board.path, lock_timeout=timeout)
    with pytest.raises(ValueError, match=r"lock time-out .* give 0 or more"):
        trelk.Board.open(board.path, lock_timeout=timeout)


def test_a_board_that_stops_answering_fails_with_its_path(board, lab):
    board.drop_next_reply()
    start = time.monotonic()
    with pytest.raises(trelk.BoardError, match=f"{board.path}: setting AIN0 to 1 V failed: timed out."):
        lab.set_voltage(channel="AIN0", volts=1.0)
    assert time.monotonic() - start < WAIT_S
    assert lab.set_voltage(channel="AIN0", volts=1.0) == conv.code_volts(568)
    assert os.path.exists(board.path)


# ---- output events and recordings

def test_output_events_arrive_as_arrays_and_the_stream_ends(board, lab):
    board.set_event_rate(5000)
    lab.request_events(seconds=0.2)
    assert lab.stream_running
    assert lab.wait_stream_end(timeout=WAIT_S)
    assert not lab.stream_running
    first = lab.read_events(max_events=10)
    rest = lab.read_events()
    assert isinstance(first, np.ndarray) and {"time", "address"} <= set(first.dtype.names)
    # A stream of exactly 200 ms at 5000 events/s: pytrelk alone would ask for 199 ms.
    assert len(first) + len(rest) == 1000
    assert np.all(np.diff(np.concatenate([first["time"], rest["time"]])) >= 0)
    assert set(np.unique(rest["address"])) <= set(range(8))
    assert lab.dropped_events == 0 and len(lab.read_events()) == 0


def test_a_recording_carries_the_settings(board, lab, tmp_path):
    from trelk.recording import load_recording

    lab.set_voltage(channel="AIN7", volts=0.5)
    summary = lab.record(seconds=0.2, path=tmp_path / "run.arrows")
    events, meta = load_recording(tmp_path / "run.arrows")
    assert summary.events == len(events) > 0
    assert meta["settings"]["voltages_V"]["AIN7"] == conv.code_volts(284)
    assert meta["settings"]["dac_codes"]["AIN7"] == 284
