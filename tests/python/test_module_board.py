"""Every Trelk method end to end against the virtual board: the result a script gets and the bytes
the board received."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import pytrelk
import pytrelk_virtual
from pytrelk import AdcChannel, BitDepth, DacChannel, ResetType, TeensyStatus, Vorix

WAIT_S = 30.0  # generous: these machines are shared


def f32(x):
    """What a 32-bit float result reads as in Python."""
    return float(np.float32(x))


@pytest.fixture
def trelk(board):
    t = pytrelk.Trelk()
    t.open(board.path)
    board.clear_requests()
    yield t


def sent(board):
    return [packet for _, packet in board.requests()]


def assert_nothing_sent(board, trelk):
    # A request with a reply after the failed call: once it is answered, anything the failed call
    # had written would already be in the log ahead of it.
    trelk.get_teensy_sn()
    assert sent(board) == [b"\x3c\x00"]


# ---- open, device name, versions

def test_open_binds_the_object_to_its_device(board, tmp_path):
    t = pytrelk.Trelk()
    t.open(board.path)
    assert t.get_device_name() == board.path
    t.open(board.path)  # the same device again: nothing happens
    t.open(board.path.encode())  # bytes name the same path
    with pytest.raises(RuntimeError) as err:
        t.open(str(tmp_path / "other"))
    assert str(err.value) == "another device was already opened for this object."
    assert t.get_device_name() == board.path


def test_open_accepts_bytes_and_bytearray(board):
    t = pytrelk.Trelk()
    t.open(bytearray(board.path.encode()))
    assert t.get_device_name() == board.path
    assert t.get_teensy_sn() == 0xC0FFEE


def test_a_second_object_on_the_same_device_is_refused(trelk, board):
    with pytest.raises(RuntimeError) as err:
        pytrelk.Trelk().open(board.path)
    assert board.path in str(err.value)
    assert trelk.get_teensy_sn() == 0xC0FFEE


def test_versions_and_serial_number():
    with pytrelk_virtual.VirtualBoard(serial_number=258, firmware_version=(1, 2, 3)) as board:
        t = pytrelk.Trelk()
        t.open(board.path)
        board.clear_requests()
        assert t.get_firmware_version() == (1, 2, 3)
        assert t.get_teensy_sn() == 258
        board.set_serial_number(4294967295)
        assert t.get_teensy_sn() == 4294967295
        assert sent(board) == [b"\x08\x00", b"\x3c\x00", b"\x3c\x00"]
        del t


# ---- voltages and the waveform

@pytest.mark.parametrize("channel, volts, packet, result", [
    (DacChannel.AIN0, 1.8, b"\x0c\x03\x03\xfe\x00", 1.7982407),
    (DacChannel.AIN0, 0.5, b"\x0c\x03\x01\x1c\x00", 0.4997068),
    (DacChannel.AIN0, f32(1.7982407), b"\x0c\x03\x03\xfd\x00", 1.7964811),  # a returned value, set again
    (DacChannel.TP, 1, b"\x0c\x03\x02\x38\x1f", 0.9994136),                 # an int is a float argument
    (DacChannel.GO23, 0, b"\x0c\x03\x00\x00\x10", 0.0),
    (DacChannel.AIN7, np.float32(0.25), b"\x0c\x03\x00\x8e\x07", 0.2498534),
])
def test_set_voltage(trelk, board, channel, volts, packet, result):
    got = trelk.set_voltage(channel, volts)
    assert got == pytest.approx(result, abs=2e-7) and got == f32(got)
    assert trelk.get_set_voltage(channel) == got
    assert sent(board) == [packet]
    assert board.dac_code(channel.value) == int.from_bytes(packet[2:4], "big")


@pytest.mark.parametrize("call, error", [
    (lambda t: t.set_voltage(DacChannel.AIN0, 1.81), ValueError),
    (lambda t: t.set_voltage(DacChannel.AIN0, -0.001), ValueError),
    (lambda t: t.set_voltage(DacChannel.AIN0, "1.0"), TypeError),
    (lambda t: t.set_voltage(DacChannel.AIN0, None), TypeError),
    (lambda t: t.set_voltage(0, 1.0), TypeError),
    (lambda t: t.set_voltage(DacChannel(32), 1.0), ValueError),
])
def test_set_voltage_refusals_send_nothing(trelk, board, call, error):
    with pytest.raises(error):
        call(trelk)
    assert trelk.get_set_voltage(DacChannel.AIN0) == 0.0
    assert_nothing_sent(board, trelk)


def test_voltage_waveform(trelk, board):
    points = [1.8, 0.5]
    assert trelk.set_voltage_waveform(points) is None
    points.append(1.0)  # the call copied the list
    expected = [f32(1.7982407), f32(0.4997068)]
    assert trelk.get_voltage_waveform() == pytest.approx(expected, abs=2e-7)
    assert sent(board) == [b"\x10\x04\x03\xfe\x01\x1c"]
    assert board.stored_waveform() == [1022, 284]

    trelk.set_voltage_waveform((1.8, 0.5))  # any sequence will do
    trelk.set_voltage_waveform(np.array([1.8, 0.5]))
    assert sent(board)[1:] == [b"\x10\x04\x03\xfe\x01\x1c"] * 2

    # Refused waveforms send nothing and leave the stored one as it was.
    with pytest.raises(ValueError):
        trelk.set_voltage_waveform([0.1, 0.2, 2.0])
    with pytest.raises(ValueError):
        trelk.set_voltage_waveform([0.1] * 512)
    with pytest.raises(TypeError):
        trelk.set_voltage_waveform([0.1, "0.2"])
    assert trelk.get_voltage_waveform() == pytest.approx(expected, abs=2e-7)
    board.clear_requests()
    assert_nothing_sent(board, trelk)


def test_waveform_limits(trelk, board):
    trelk.set_voltage_waveform([0.0] * 511)
    trelk.set_voltage_waveform([])
    packets = sent(board)
    assert len(packets[0]) == 1024 and packets[0][:2] == b"\x13\xfe"
    assert packets[1] == b"\x10\x00"
    assert trelk.get_voltage_waveform() == []


# ---- currents

@pytest.mark.parametrize("adc, amps, packets", [
    (AdcChannel.GO23, 5e-5, [b"\x14\x04\x08\x00\x10\x14"]),
    (AdcChannel.GO23, 1e-6, [b"\x14\x04\x00\x28\x10\x14"]),
    # Below the high range's first 1 %, the low range is tried first; the switch stands high.
    (AdcChannel.GO23, 5e-7, [b"\x14\x04\x18\x00\x10\x14", b"\x14\x04\x00\x14\x10\x14"]),
    (AdcChannel.GO0_P, 1e-5, [b"\x14\x04\x04\xd9\x10\x10"]),
])
def test_set_current(trelk, board, adc, amps, packets):
    got = trelk.set_current(adc, DacChannel.GO23, amps)
    # The board answers with its reading of the current it reached.
    assert got == pytest.approx(amps, rel=0.05, abs=3 * 2.44140625e-08) and got == f32(got)
    assert trelk.get_set_current(adc) == got
    assert sent(board) == packets


def test_set_current_in_the_low_range_when_the_switch_is_low(trelk, board):
    board.set_range_switch_low(AdcChannel.GO23.value, True)
    got = trelk.set_current(AdcChannel.GO23, DacChannel.GO23, 5e-7)
    assert got == pytest.approx(5e-7, rel=0.01)
    assert sent(board) == [b"\x14\x04\x18\x00\x10\x14"]


@pytest.mark.parametrize("call, message", [
    (lambda t: t.set_current(AdcChannel.AOUT3, DacChannel.GO23, 1e-6),
     "attempting to set a current on a voltage ADC channel."),
    (lambda t: t.set_current(AdcChannel.GO0_P, DacChannel.GO23, 3.3e-5),
     "attempting to set a current that is outside the range of settable currents for this ADC."),
])
def test_set_current_refusals_send_nothing(trelk, board, call, message):
    with pytest.raises(ValueError) as err:
        call(trelk)
    assert str(err.value) == message
    assert_nothing_sent(board, trelk)


@pytest.mark.parametrize("status, message", [
    (3, "error occurred trying to set current. Target current outside range settable with allowable DAC values."),
    (4, "error occurred trying to set current. Target current outside of search range."),
    (2, "error occurred trying to set current. Incorrect current range set on switch."),
    (0, "setCurrent() received unexpected Teensy error status 0"),
])
def test_set_current_board_refusals_are_runtime_errors(trelk, board, status, message):
    board.replace_next_reply_with_status(status)
    with pytest.raises(RuntimeError) as err:
        trelk.set_current(AdcChannel.GO23, DacChannel.GO23, 5e-5)
    assert str(err.value) == message
    assert trelk.get_set_current(AdcChannel.GO23) == 0.0


# ---- LED, bit depth, readings

def test_led_intensity(trelk, board):
    trelk.set_led_intensity(200)
    trelk.set_led_intensity(0)
    trelk.set_led_intensity(255)
    assert trelk.get_led_intensity() == 255 and board.led_intensity() == 255
    assert sent(board) == [b"\x18\x01\xc8", b"\x18\x01\x00", b"\x18\x01\xff"]


@pytest.mark.parametrize("value", [256, -1, 1.0, "1"])
def test_led_intensity_refusals_send_nothing(trelk, board, value):
    with pytest.raises(TypeError):
        trelk.set_led_intensity(value)
    assert trelk.get_led_intensity() == 0
    assert_nothing_sent(board, trelk)


def test_a_status_refusal_names_the_command_and_keeps_the_record(trelk, board):
    trelk.set_led_intensity(10)
    board.replace_next_reply_with_status(6)
    with pytest.raises(RuntimeError) as err:
        trelk.set_led_intensity(200)
    assert str(err.value) == "setLedIntensity() received unexpected Teensy error status 6"
    assert trelk.get_led_intensity() == 10
    trelk.set_led_intensity(20)  # still usable
    assert trelk.get_led_intensity() == 20


def test_bit_depth(trelk, board):
    trelk.set_bit_depth(BitDepth.BitDepth10)
    assert trelk.get_bit_depth() == BitDepth.BitDepth10 and board.bit_depth() == 10
    trelk.set_bit_depth(BitDepth.BitDepth12)
    assert trelk.get_bit_depth() == BitDepth.BitDepth12
    assert sent(board) == [b"\x1c\x01\x0a", b"\x1c\x01\x0c"]


def test_readings(trelk, board):
    trelk.set_voltage(DacChannel.AIN3, 1.0)
    trelk.set_current(AdcChannel.GO22, DacChannel.GO22, 2e-5)
    board.clear_requests()
    volts = trelk.read_voltage(AdcChannel.AOUT3)
    amps = trelk.read_current(AdcChannel.GO22)
    # The board's input reads its output through an ADC with a little noise.
    assert volts == pytest.approx(1.0, abs=3 * 0.00081) and volts == f32(volts)
    assert amps == pytest.approx(2e-5, abs=3 * 2.44140625e-08) and amps == f32(amps)
    assert sent(board) == [b"\x20\x01\x03", b"\x20\x01\x15"]


@pytest.mark.parametrize("call, message", [
    (lambda t: t.read_voltage(AdcChannel.GO0_P), "attempting to read a voltage on a current ADC channel."),
    (lambda t: t.read_current(AdcChannel.AOUT15), "attempting to read a current on a voltage ADC channel."),
])
def test_reading_the_wrong_kind_of_input_sends_nothing(trelk, board, call, message):
    with pytest.raises(ValueError) as err:
        call(trelk)
    assert str(err.value) == message
    assert_nothing_sent(board, trelk)


def test_a_status_instead_of_a_reading(trelk, board):
    board.replace_next_reply_with_status(0)
    with pytest.raises(RuntimeError) as err:
        trelk.read_voltage(AdcChannel.AOUT0)
    assert str(err.value) == "reqOneReading() received unexpected Teensy error status 0"


# ---- acquisitions

def test_acquire_waveform(trelk, board):
    waveform = [0.2 + 0.01 * i for i in range(100)]
    trelk.set_voltage_waveform(waveform)
    board.set_time_constant(0)  # the input follows the output at once
    board.clear_requests()
    samples = trelk.acquire_waveform(DacChannel.AIN1, AdcChannel.AOUT1, 9.8e-5)
    assert len(samples) == 100 and all(type(s) is float for s in samples)
    assert samples == pytest.approx(trelk.get_voltage_waveform(), abs=3 * 0.00081)
    assert trelk.acquire_waveform(DacChannel.AIN1, AdcChannel.AOUT1, 0.01) is not samples
    assert sent(board) == [b"\x24\x04\x00\x62\x01\x01", b"\x24\x04\x27\x10\x01\x01"]


def test_acquire_transient_response(trelk, board):
    trelk.set_voltage(DacChannel.AIN2, 0.3)
    board.set_sample_count(50)
    board.set_time_constant(1e-4)  # settles within the 50 samples of 22 us
    board.clear_requests()
    samples = trelk.acquire_transient_response(DacChannel.AIN2, AdcChannel.AOUT2, 2.2e-5, 1.8)
    assert len(samples) == 50
    # The first sample is taken before the step; the last has settled near the step voltage.
    assert samples[0] == pytest.approx(0.3, abs=0.005)
    assert samples[-1] == pytest.approx(1.8, abs=0.01)
    assert sent(board) == [b"\x28\x06\x03\xfe\x00\x16\x02\x02"]


@pytest.mark.parametrize("call, message", [
    (lambda t: t.acquire_waveform(DacChannel.AIN1, AdcChannel.AOUT1, 9.7e-5),
     "interval less than the minimum possible in 12-bit mode."),
    (lambda t: t.acquire_waveform(DacChannel.AIN1, AdcChannel.AOUT1, 0),
     "interval less than the minimum possible in 12-bit mode."),
    (lambda t: t.acquire_waveform(DacChannel.AIN1, AdcChannel.AOUT1, 0.0656),
     "interval greater than the maximum supported."),
    (lambda t: t.acquire_transient_response(DacChannel.AIN1, AdcChannel.AOUT1, 1e-3, 2.0),
     "attempting to set a voltage that is either negative or greater than the maximum settable voltage."),
])
def test_acquisition_refusals_send_nothing(trelk, board, call, message):
    with pytest.raises(ValueError) as err:
        call(trelk)
    assert str(err.value) == message
    assert_nothing_sent(board, trelk)


def test_minimum_intervals_follow_the_bit_depth(trelk, board):
    trelk.set_bit_depth(BitDepth.BitDepth10)
    board.clear_requests()
    trelk.acquire_waveform(DacChannel.AIN1, AdcChannel.AOUT1, pytrelk.Trelk.min_acquire_waveform_interval_10bit_s)
    trelk.acquire_transient_response(DacChannel.AIN1, AdcChannel.AOUT1,
                                     pytrelk.Trelk.min_acquire_transient_response_interval_10bit_s, 0.0)
    with pytest.raises(ValueError) as err:
        trelk.acquire_waveform(DacChannel.AIN1, AdcChannel.AOUT1, 8.1e-5)
    assert str(err.value) == "interval less than the minimum possible in 10-bit mode."
    assert sent(board) == [b"\x24\x04\x00\x52\x01\x01", b"\x28\x06\x00\x00\x00\x06\x01\x01"]


def test_a_status_instead_of_samples(trelk, board):
    board.replace_next_reply_with_status(6)
    with pytest.raises(RuntimeError) as err:
        trelk.acquire_waveform(DacChannel.AIN1, AdcChannel.AOUT1, 1e-3)
    assert str(err.value) == "sendPacketAndGetWform() received unexpected Teensy error status 6"


# ---- chip events and counters

def test_send_vorix_events(trelk, board):
    events = [Vorix.generate_pulse_event(), pytrelk.VorixInputEvent(0x12345678)]
    assert trelk.send_vorix_events(events) is None
    trelk.send_vorix_events([])
    trelk.send_vorix_events(tuple(events))
    assert sent(board) == [b"\x38\x08\x00\x0c\x00\x00\x12\x34\x56\x78", b"\x38\x00",
                           b"\x38\x08\x00\x0c\x00\x00\x12\x34\x56\x78"]
    assert board.chip_events() == [0xC0000, 0x12345678] * 2


def test_send_vorix_events_limits(trelk, board):
    trelk.send_vorix_events([pytrelk.VorixInputEvent(i) for i in range(255)])
    assert len(sent(board)[0]) == 1022 and sent(board)[0][:2] == b"\x3b\xfc"
    board.clear_requests()
    with pytest.raises(ValueError):
        trelk.send_vorix_events([Vorix.generate_pulse_event()] * 256)
    with pytest.raises(TypeError):
        trelk.send_vorix_events([786432])
    assert_nothing_sent(board, trelk)


def collect_events(trelk, board, seconds):
    """Requests events, waits until the board has sent the last of them, and returns them all."""
    logged = len(board.requests())
    trelk.request_events(seconds)
    # The stream starts as the request is logged; only then does waiting for its end mean anything.
    assert board.wait_for_requests(logged + 1, WAIT_S)
    assert board.wait_stream_end(WAIT_S)
    # The board answers this after the stream's last packet; once it returns, the receive thread
    # has queued every event before it.
    trelk.get_teensy_sn()
    return trelk.read_events()


def test_output_events_arrive_in_order_and_are_taken_once(trelk, board):
    assert trelk.read_events() == []
    board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
    board.set_event_rate(20000)
    events = collect_events(trelk, board, 0.1)
    # Word i of the stream is i: timestamp from its low 13 bits, address from its top 3.
    assert 1000 <= len(events) <= 3000
    assert [e.as_tuple() for e in events] == [(i & 0x1FFF, i >> 13) for i in range(len(events))]
    assert all(type(e) is pytrelk.VorixOutputEvent for e in events)
    assert sent(board)[0] == b"\x2c\x02\x00\x64"
    assert trelk.read_events() == []
    events[0].timestamp = 99  # each event is a copy of its own
    assert events[0].as_tuple() == (99, 0) and events[1].as_tuple() == (1, 0)


def test_pulses_make_every_address_spike_together(trelk, board):
    board.set_event_rate(0.001)
    trelk.request_events(0.2)
    trelk.send_vorix_events([Vorix.generate_pulse_event()])
    assert board.wait_stream_end(WAIT_S)
    trelk.get_teensy_sn()
    events = trelk.read_events()
    assert [e.address for e in events] == list(range(8))
    assert len({e.timestamp for e in events}) == 1 and 0 <= events[0].timestamp <= 8191


def test_a_pulse_in_a_long_slow_stream_is_answered_at_once(trelk, board):
    """The board's answer comes with the pulse's spikes right behind it, and the stream's next
    packet is far away: the answer must not wait for that packet (it would time out)."""
    board.set_event_rate(0.001)
    trelk.request_events(30.0)
    for _ in range(3):
        trelk.send_vorix_events([Vorix.generate_pulse_event()])  # raises "timed out." if held back
    trelk.request_events(0)
    assert board.wait_stream_end(WAIT_S)
    trelk.get_teensy_sn()
    assert [e.address for e in trelk.read_events()] == list(range(8)) * 3


def test_request_events_durations(trelk, board):
    trelk.request_events(1.0)
    trelk.request_events(65.535)
    trelk.request_events(0)
    assert board.wait_for_requests(3, WAIT_S)
    assert sent(board) == [b"\x2c\x02\x03\xe7", b"\x2c\x02\xff\xff", b"\x2c\x02\x00\x00"]
    with pytest.raises(ValueError):
        trelk.request_events(65.536)


def test_read_events_builds_many_events(trelk, board):
    board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
    board.set_event_rate(100000)
    events = collect_events(trelk, board, 0.3)
    assert len(events) > 10000
    assert [e.as_tuple() for e in events] == [((i & 0xFFFF) & 0x1FFF, (i & 0xFFFF) >> 13)
                                              for i in range(len(events))]


def test_read_c2f_output(trelk, board):
    trelk.set_current(AdcChannel.NCVDD1, DacChannel.DAC1, 5e-5)
    board.clear_requests()
    counts = trelk.read_c2f_output(0.05)
    assert len(counts) == 16 and all(type(c) is int and c >= 0 for c in counts)
    # In the board's model each counter runs with the current of its input (NCVDD1 is counter 8).
    assert counts[8] > 10 * max(counts[:8] + counts[9:])
    assert trelk.read_c2f_output(0) is not counts
    assert sent(board) == [b"\x30\x02\x00\x32", b"\x30\x02\x00\x00"]
    with pytest.raises(ValueError):
        trelk.read_c2f_output(65.536)


# ---- reset

def test_soft_reset_clears_the_record_but_not_the_waveform(trelk, board):
    trelk.set_voltage(DacChannel.AIN4, 1.0)
    trelk.set_current(AdcChannel.GO23, DacChannel.GO23, 5e-5)
    trelk.set_led_intensity(9)
    trelk.set_bit_depth(BitDepth.BitDepth10)
    trelk.set_voltage_waveform([1.0])
    board.clear_requests()
    assert trelk.reset(ResetType.Soft) == TeensyStatus.Success
    assert sent(board) == [b"\x04\x01\x00"]
    assert trelk.get_set_voltage(DacChannel.AIN4) == 0.0
    assert trelk.get_set_current(AdcChannel.GO23) == 0.0
    assert trelk.get_led_intensity() == 0
    assert trelk.get_bit_depth() == BitDepth.BitDepth12
    assert len(trelk.get_voltage_waveform()) == 1


@pytest.mark.parametrize("mode, result", [
    (pytrelk_virtual.HardResetMode.NotSupported, TeensyStatus.HardResetNotSupported),
    (pytrelk_virtual.HardResetMode.Fail, TeensyStatus.HardResetFailed),
])
def test_hard_reset_answered_without_a_restart(trelk, board, mode, result):
    board.set_hard_reset_mode(mode)
    trelk.set_led_intensity(9)
    board.clear_requests()
    assert trelk.reset(ResetType.Hard) == result
    # The serial number is asked before and after, to be sure the same board answers.
    assert sent(board) == [b"\x3c\x00", b"\x04\x01\x01", b"\x3c\x00"]
    assert trelk.get_led_intensity() == 9


def test_soft_reset_refused(trelk, board):
    board.replace_next_reply_with_status(6)
    with pytest.raises(RuntimeError) as err:
        trelk.reset(ResetType.Soft)
    assert str(err.value) == "softReset() received unexpected Teensy error status 6"


# ---- time-outs and the debug trace

def test_no_answer_is_a_time_out_and_the_object_stays_usable(trelk, board):
    board.drop_next_reply()
    with pytest.raises(RuntimeError) as err:
        trelk.get_teensy_sn()
    assert str(err.value) == "timed out."
    assert trelk.get_teensy_sn() == 0xC0FFEE


def test_debug_trace(trelk, board, capfd):
    capfd.readouterr()
    trelk.debug = True
    trelk.set_voltage(DacChannel.AIN0, 1.0)
    trelk.debug = False
    trelk.set_voltage(DacChannel.AIN0, 1.0)
    err = capfd.readouterr().err
    lines = err.splitlines()
    assert "Tx 0c 03 02 38 00" in lines
    assert any(line.startswith("Rx") and line.endswith(" 04 01 00") for line in lines), err
    assert len([line for line in lines if line.startswith("Tx")]) == 1


# ---- waiting for a device another process holds

def _waiting_for_flock(pid):
    """True once process `pid` waits for an flock (a "->" line of /proc/locks names it)."""
    with open("/proc/locks") as locks:
        return any("->" in line and line.split()[5] == str(pid) for line in locks)


def test_ctrl_c_ends_open_waiting_for_a_device_held_elsewhere(board):
    holder = pytrelk.Trelk()
    holder.open(board.path)
    script = ("import pytrelk, sys\n"
              "t = pytrelk.Trelk()\n"
              "try:\n"
              "    t.open(sys.argv[1])\n"
              "except KeyboardInterrupt:\n"
              "    sys.exit(42)\n"
              "sys.exit(0)\n")
    waiter = subprocess.Popen([sys.executable, "-c", script, board.path])
    try:
        deadline = time.monotonic() + 60
        while not _waiting_for_flock(waiter.pid):
            assert waiter.poll() is None, "open() returned although the device is held"
            assert time.monotonic() < deadline, "the child never waited for the device"
            time.sleep(0.01)
        os.kill(waiter.pid, signal.SIGINT)
        assert waiter.wait(timeout=60) == 42
    finally:
        if waiter.poll() is None:
            waiter.kill()
            waiter.wait()
    del holder
