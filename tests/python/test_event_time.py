"""Event times on the session's time line against the virtual board, as a lab records: slow
streams with pulses sent during them, and an event the chip reports late."""
import time

import numpy as np
import pytest

import pytrelk
from trelk import events as ev

WAIT_S = 30.0  # generous: these machines are shared
TICK_S = 0.001024


def expect_placed_before_arrival(trelk, records):
    """Each event happened (by its time and the time base) about when its packet arrived: placed
    a wrap off it would be 8.4 s away. (How close is the host's latency, which a loaded machine
    can make a good part of a second.)"""
    base = ev.time_base(trelk)
    happened = base["steady_tick0"] + ev.event_seconds(records)
    arrived = base["origin_steady"] + records["arrival_ms"] / 1000.0
    assert np.all(np.abs(arrived - happened) < 1.0)


@pytest.mark.parametrize("rate", [1.0, 2.0])
def test_a_slow_stream_with_pulses_sent_during_it_keeps_one_sorted_time_line(board, trelk, rate):
    """At 1 and 2 spikes/s with pulses 0.4 s after a spontaneous spike was due: every event lies
    where it happened, sorted, and the times span what the host clock saw, not wraps more."""
    board.set_event_rate(rate)
    pulse = [pytrelk.Vorix.generate_pulse_event()]
    start = time.monotonic()
    trelk.request_events(3.5)  # 3499 ms on the wire (whole ms, rounded down)
    for at in (0.4, 1.4, 2.4):
        # The scenario: pulses at these moments of the stream (nothing is waited for).
        time.sleep(max(0.0, start + at - time.monotonic()))
        trelk.send_vorix_events(pulse)
    assert ev.wait_stream_end(trelk, WAIT_S)
    records = ev.read_event_array(trelk)
    assert records.size == int(rate * 3.499) + 3 * 8
    times = records["time"]
    assert np.all(np.diff(times) >= 0), "sorted by time"
    span = (times[-1] - times[0]) * TICK_S
    assert span == pytest.approx((records["arrival_ms"][-1] - records["arrival_ms"][0]) / 1000.0, abs=0.5)
    assert span < 3.6
    expect_placed_before_arrival(trelk, records)


@pytest.mark.parametrize("late_ticks", [100, 600])
def test_an_event_reported_late_costs_at_most_itself(board, trelk, late_ticks):
    """Reported 100 ticks late (within what the chip can do) the event keeps its time; 600 ticks
    late it is placed at its lower bound, 256 ticks before the event reported before it. No other
    event moves: each lies where it happened, in order."""
    board.set_event_rate(200)
    board.report_next_events_late(late_ticks)
    trelk.request_events(1.5)  # 1499 ms on the wire
    assert ev.wait_stream_end(trelk, WAIT_S)
    records = ev.read_event_array(trelk)
    assert records.size == 299
    stamps = records["timestamp"].astype(np.int64)
    behind = (stamps[:-1] - stamps[1:]) & 0x1FFF
    late = np.flatnonzero((behind > 0) & (behind < 4096)) + 1
    assert late.size == 1
    i = int(late[0])
    times = records["time"]
    if late_ticks <= 256:
        assert times[i] - times[i - 1] == -behind[i - 1]
    else:
        assert times[i] - times[i - 1] == -256
    others = np.delete(np.arange(records.size), i)
    assert np.all(np.diff(times[others]) >= 0)
    # Every other event's time stands for its stamp, with one phase for the whole stream.
    assert np.unique((times[others] - stamps[others]) & 0x1FFF).size == 1
    expect_placed_before_arrival(trelk, records[others])
