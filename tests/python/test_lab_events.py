"""Chip output events for lab work (trelk.events over pytrelk._lab) against the virtual board:
records and their time base, readers in several threads, the stream's state and end (also on a
board whose clock runs fast, and with a raw peer whose last packet never comes), the queue's bound,
memory running out for real (RLIMIT_AS in a child process), and the virtual board's clock and rate
options."""
import gc
import os
import pty
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import pytrelk
import pytrelk_virtual
from pytrelk import _lab
from trelk import events as ev

WAIT_S = 30.0  # generous: these machines are shared
TICK_S = 0.001024


def counter_stream(board, trelk, seconds, rate):
    """Counter words (word i = i mod 65536) from the board, queued in full when this returns."""
    board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
    board.set_event_rate(rate)
    trelk.request_events(seconds)
    assert ev.wait_stream_end(trelk, WAIT_S)


def words(records):
    return (records["address"].astype(np.int64) << 13) | records["timestamp"]


# ---- records

def test_the_record_layout_is_the_documented_one():
    assert _lab.EVENT_RECORD_SIZE == 16 == ev.EVENT_DTYPE.itemsize
    assert _lab.EVENT_RECORD_FIELDS == [("time", "<i8"), ("address", "<u2"), ("timestamp", "<u2"),
                                        ("arrival_ms", "<u4")]
    assert ev.EVENT_DTYPE.names == ("time", "address", "timestamp", "arrival_ms")
    import pytrelk._lab as imported
    assert imported is _lab
    assert not hasattr(pytrelk, "_lab"), "pytrelk's own contents stay as they are"


def test_every_event_arrives_once_in_order_with_continuous_time(board, trelk):
    counter_stream(board, trelk, 0.1, 1_000_000)
    assert ev.pending_events(trelk) == 100_000
    first = ev.read_event_array(trelk, max_events=30_000)
    rest = ev.read_event_array(trelk)
    assert ev.read_event_array(trelk).size == 0
    records = np.concatenate([first, rest])
    assert records.dtype == ev.EVENT_DTYPE and records.size == 100_000
    assert np.array_equal(words(records), np.arange(100_000) % 65536)
    # Counter stamps step by one: so does the time, across every 13-bit wrap.
    assert np.all(np.diff(records["time"]) == 1)
    state = ev.stream_state(trelk)
    assert (state["requests"], state["ended"], state["queued"], state["dropped"]) == (1, 1, 100_000, 0)


def test_read_events_and_arrays_hand_out_each_event_once(board, trelk):
    counter_stream(board, trelk, 0.1, 100_000)
    head = ev.read_event_array(trelk, max_events=4000)
    tail = trelk.read_events()
    assert len(head) + len(tail) == 10_000
    assert np.array_equal(words(head), np.arange(4000))
    assert [(e.timestamp, e.address) for e in tail[:2]] == [(4000, 0), (4001, 0)]


def test_take_events_fills_a_callers_buffer_and_checks_its_size(board, trelk):
    counter_stream(board, trelk, 0.01, 100_000)
    buffer = bytearray(10 * _lab.EVENT_RECORD_SIZE + 3)
    with pytest.raises(ValueError, match="holds only 10 records"):
        _lab.take_events(trelk, buffer, 11)
    with pytest.raises(BufferError):
        _lab.take_events(trelk, b"read-only" * 20, 1)
    assert _lab.take_events(trelk, buffer, 10) == 10
    records = np.frombuffer(bytes(buffer[:160]), dtype=ev.EVENT_DTYPE)
    assert np.array_equal(words(records), np.arange(10))
    assert ev.pending_events(trelk) == 890  # 0.01 s goes out as 9 ms


def test_times_and_arrivals_lie_on_the_host_clock(board, trelk):
    board.set_event_rate(5000)
    trelk.request_events(0.3)
    assert ev.wait_stream_end(trelk, WAIT_S)
    first = ev.read_event_array(trelk)
    pause_started = time.monotonic()
    while time.monotonic() - pause_started < 0.5:
        pass  # the pause under test: time has to pass
    trelk.request_events(0.3)
    assert ev.wait_stream_end(trelk, WAIT_S)
    second = ev.read_event_array(trelk)
    base = ev.time_base(trelk)
    assert base["tick_s"] == pytest.approx(TICK_S)
    assert base["epoch"] == 0 and base["placed"]
    records = np.concatenate([first, second])
    assert np.all(np.diff(records["time"]) >= -256)
    # Each event happened shortly before its packet reached the host.
    happened = base["steady_tick0"] + ev.event_seconds(records)
    arrived = base["origin_steady"] + records["arrival_ms"] / 1000.0
    assert np.all(np.abs(arrived - happened) < 0.1)
    assert ev.stream_state(trelk)["last_packet_host_s"] == pytest.approx(arrived[-1], abs=0.002)
    assert base["utc_tick0"] - base["steady_tick0"] == pytest.approx(time.time() - time.monotonic(), abs=0.05)
    # Across the pause, as far as the host clock moved.
    gap = (second["time"][0] - first["time"][-1]) * TICK_S
    assert gap == pytest.approx((second["arrival_ms"][0] - first["arrival_ms"][-1]) / 1000.0, abs=0.05)
    assert np.array_equal(ev.event_seconds(records, since_tick0=False),
                          (records["time"] - records["time"][0]) * TICK_S)


# ---- readers in several threads

def counter_words(events):
    return [e.timestamp | (e.address << 13) for e in events]


def test_readers_in_three_threads_hand_out_each_event_once(board, trelk):
    """read_events in one thread and read_event_array in two others, all while streams run: the
    events handed out are exactly those the board sent, each once. (The second array reader waits
    for the first one's copy with the interpreter lock released, so read_events runs meanwhile.)"""
    board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)  # word i of each stream: i % 65536
    board.set_event_rate(1_000_000)
    stop = threading.Event()
    as_lists, as_arrays = [], []

    def by_list():
        while True:
            last = stop.is_set()
            as_lists.append(np.array(counter_words(trelk.read_events()), dtype=np.int64))
            if last:
                return

    def by_array():
        while True:
            last = stop.is_set()
            as_arrays.append(words(ev.read_event_array(trelk, max_events=20_000)))
            if last:
                return

    threads = [threading.Thread(target=by_list), threading.Thread(target=by_array), threading.Thread(target=by_array)]
    for thread in threads:
        thread.start()
    expected = np.zeros(65536, dtype=np.int64)
    try:
        for _ in range(8):
            before = ev.stream_state(trelk)["queued"]
            trelk.request_events(0.2)
            assert ev.wait_stream_end(trelk, WAIT_S)
            expected += np.bincount(np.arange(ev.stream_state(trelk)["queued"] - before) % 65536, minlength=65536)
    finally:
        stop.set()
        for thread in threads:
            thread.join(WAIT_S)
    state = ev.stream_state(trelk)
    assert state["queued"] == state["received"] == expected.sum() > 0 and state["pending"] == 0
    listed, arrayed = np.concatenate(as_lists), np.concatenate(as_arrays)
    assert listed.size and arrayed.size, "both readers took some"
    assert listed.size + arrayed.size == expected.sum(), f"{listed.size + arrayed.size} of {expected.sum()} handed out"
    assert np.array_equal(np.bincount(np.concatenate([listed, arrayed]), minlength=65536), expected)


NESTED_COLLECTION = sys.version_info >= (3, 12)
NESTED_REASON = "from Python 3.12 on, the collector runs finalisers between bytecodes, never inside read_events"


def collect_inside(call, garbage):
    """Calls `call` (a bound method: binding one allocates) with `garbage` (a cycle only the
    collector frees) collected at the first object the collector tracks that `call` allocates: for
    read_events, the list it builds."""
    read = call
    gc.collect()
    thresholds = gc.get_threshold()
    gc.disable()
    garbage()
    gc.set_threshold(1)
    gc.enable()
    try:
        return read()
    finally:
        gc.set_threshold(*thresholds)


@pytest.mark.skipif(NESTED_COLLECTION, reason=NESTED_REASON)
def test_a_finaliser_reading_events_inside_read_events_gets_a_clear_error(board, trelk):
    counter_stream(board, trelk, 0.01, 100_000)  # 900 events (0.01 s goes out as 9 ms)
    outcome = []

    class Reads:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            try:
                outcome.append(len(trelk.read_events()))
            except RuntimeError as error:
                outcome.append(str(error))

    events = collect_inside(trelk.read_events, Reads)
    assert len(outcome) == 1 and "already being taken" in str(outcome[0]), outcome
    assert counter_words(events) == list(range(900))
    assert ev.pending_events(trelk) == 0


WAITING_READER = """
    import gc, sys, threading
    import pytrelk
    from trelk import events as ev
    t = pytrelk.Trelk()
    t.open(sys.argv[1])
    t.request_events(0.01)
    assert ev.wait_stream_end(t, 60)
    queued = ev.pending_events(t)
    other = []

    class StartsAnotherReader:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            # Runs while read_events builds its list: another thread asks for events meanwhile. It
            # must wait for this take without the interpreter lock, or this thread could not go on.
            thread = threading.Thread(target=lambda: other.append(len(t.read_events())))
            thread.start()
            thread.join(1.0)
            print("other reader waited" if thread.is_alive() else "other reader did not wait")
            global started
            started = thread

    read = t.read_events  # bound now: the collection must come from the list read_events builds
    gc.collect()
    gc.disable()
    StartsAnotherReader()
    gc.set_threshold(1)
    gc.enable()
    events = read()
    gc.set_threshold(700)
    started.join()
    print("taken", len(events), other, queued)
"""


@pytest.mark.skipif(NESTED_COLLECTION, reason=NESTED_REASON)
def test_a_reader_waiting_for_another_lets_the_interpreter_run(board):
    board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
    board.set_event_rate(100_000)
    code = textwrap.dedent(WAITING_READER)
    # A reader that waited with the interpreter lock held would hang this child for good.
    child = subprocess.run([sys.executable, "-c", code, board.path], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.split("\n")[:2] == ["other reader waited", "taken 900 [0] 900"], child.stdout


# ---- the stream

def test_stream_state_follows_requests_and_their_ends(board, trelk):
    assert ev.wait_stream_end(trelk, 0) is True, "nothing requested"
    assert not ev.stream_running(trelk)
    board.set_event_rate(1000)
    trelk.request_events(60.0)
    assert ev.stream_running(trelk)
    started = time.monotonic()
    assert ev.wait_stream_end(trelk, 0.2) is False
    assert time.monotonic() - started >= 0.2
    trelk.request_events(0.05)  # the board ends its stream 50 ms from now
    assert ev.wait_stream_end(trelk, WAIT_S)
    state = ev.stream_state(trelk)
    assert (state["awaiting"], state["requests"], state["ended"], state["abandoned"]) == (False, 2, 2, 0)
    assert state["receiving"]


def test_waiting_for_the_streams_end_lets_other_threads_run(board, trelk):
    board.set_event_rate(1000)
    trelk.request_events(60.0)
    about_to_wait = threading.Event()
    result = []

    def waiter():
        about_to_wait.set()
        result.append(ev.wait_stream_end(trelk, WAIT_S))

    thread = threading.Thread(target=waiter)
    thread.start()
    about_to_wait.wait()
    # Runs only if the waiter let go of the interpreter: it ends the stream the waiter waits for.
    trelk.request_events(0.01)
    thread.join()
    assert result == [True]


@pytest.mark.parametrize("clock_rate, renew_s, ended, expired", [
    (1.002, 6.0, 2, 0),  # the renewed stream's last packet ends both requests
    (2.0, 0.3, 1, 1),    # so far off that it is taken for the older request's: the newer one expires
])
def test_a_renewed_stream_ends_on_a_board_whose_clock_runs_fast(tmp_path, clock_rate, renew_s, ended, expired):
    from trelk import recording
    with pytrelk_virtual.VirtualBoard(clock_rate=clock_rate) as board:
        board.set_event_rate(1000)
        t = pytrelk.Trelk()
        t.open(board.path)
        t.request_events(60.0)
        t.request_events(renew_s)
        assert board.wait_for_requests(2, WAIT_S)  # both taken in: the stream that runs is the renewed one
        assert board.wait_stream_end(WAIT_S)
        board_ended = time.monotonic()
        assert ev.wait_stream_end(t, WAIT_S)
        assert time.monotonic() - board_ended < 4.0, "at the latest at the bound: twice 0.3 s plus 2 s"
        assert not ev.stream_running(t)
        state = ev.stream_state(t)
        assert (state["requests"], state["ended"], state["expired"]) == (2, ended, expired)
        # The recorder is not refused for good.
        summary = recording.record(t, 0.2, tmp_path / "after.arrows")
        assert summary is not None
        assert not ev.stream_running(t)
        del t


def test_a_stream_whose_last_packet_is_lost_ends_at_its_bound():
    """A raw peer on a pseudo-terminal streams two event packets and never a last one."""
    import trelk
    master, slave = pty.openpty()
    lab = trelk.Board(os.ttyname(slave))
    try:
        t = lab.trelk
        sent = time.monotonic()
        lab.request_events(seconds=0.2)
        assert lab.stream_running
        os.write(master, bytes([0x14, 0x06, 0, 1, 0, 2, 0, 3, 0x14, 0x04, 0, 4, 0, 5]))
        assert lab.wait_stream_end(timeout=WAIT_S)
        assert 2.0 <= time.monotonic() - sent < 10.0, "at its bound: twice 0.2 s plus 2 s after the request"
        assert not lab.stream_running
        state = ev.stream_state(t)
        assert (state["requests"], state["ended"], state["expired"]) == (1, 0, 1)
        assert lab.expired_requests == ev.expired_requests(t) == 1
        # Its late tail is still its own; a new request streams and ends as usual.
        os.write(master, bytes([0x14, 0x02, 0, 6, 0x18, 0x02, 0, 7]))
        deadline = time.monotonic() + WAIT_S
        while ev.stream_state(t)["received"] < 7:
            assert time.monotonic() < deadline
            time.sleep(0.001)  # spares the CPU; the loop waits on the count
        assert list(words(lab.read_events())) == [1, 2, 3, 4, 5, 6, 7]
        lab.request_events(seconds=0.05)
        os.write(master, bytes([0x18, 0x00]))
        assert lab.wait_stream_end(timeout=WAIT_S)
        state = ev.stream_state(t)
        assert (state["requests"], state["ended"], state["expired"]) == (2, 1, 1)
    finally:
        os.close(master)  # the board goes away: the closing request fails at once
        lab.close()
        os.close(slave)

def test_events_past_the_queue_limit_are_dropped_and_counted(board, trelk, capfd):
    ev.set_queue_limit(trelk, 1000)
    assert ev.queue_limit(trelk) == 1000
    trelk.debug = True
    counter_stream(board, trelk, 0.1, 50_000)
    trelk.debug = False
    assert ev.pending_events(trelk) == 1000
    assert ev.dropped_events(trelk) == 4000
    state = ev.stream_state(trelk)
    assert (state["received"], state["queued"], state["dropped_full"], state["dropped_memory"]) == (5000, 1000, 4000, 0)
    assert np.array_equal(words(ev.read_event_array(trelk)), np.arange(1000)), "the oldest are kept"
    assert "at the queue limit of 1000" in capfd.readouterr().err
    with pytest.raises(ValueError):
        ev.set_queue_limit(trelk, -1)


# ---- memory running out for real

LIMIT_ADDRESS_SPACE = """
    import resource
    def limit_address_space(extra_mib):
        with open("/proc/self/status") as status:
            vm_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, ((vm_kib << 10) + (extra_mib << 20), hard))
        return lambda: resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
"""


def run_child(script, *args):
    code = textwrap.dedent(LIMIT_ADDRESS_SPACE) + textwrap.dedent(script)
    child = subprocess.run([sys.executable, "-c", code, *map(str, args)],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    return child.stdout


@pytest.mark.skipif(not _lab.EVENT_FAST_PATH,
                    reason="the plain event path creates instances as pybind11 does, which cannot fail cleanly")
def test_read_events_that_run_out_of_memory_lose_no_event(board):
    board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
    board.set_event_rate(10_000_000)
    out = run_child("""
        import sys
        import pytrelk
        from trelk import events as ev
        t = pytrelk.Trelk()
        t.open(sys.argv[1])
        t.request_events(0.2)
        assert ev.wait_stream_end(t, 60)
        queued = ev.pending_events(t)
        unlimit = limit_address_space(40)  # room for the list, not for two million objects
        try:
            t.read_events()
        except MemoryError:
            print("MemoryError")
        unlimit()
        events = t.read_events()
        assert len(events) == queued == 2_000_000, (len(events), queued)
        assert all(e.timestamp == i & 0x1FFF for i, e in zip(range(0, queued, 4099), events[::4099]))
        print("kept", len(events))
    """, board.path)
    assert out.split() == ["MemoryError", "kept", "2000000"]


def test_a_stream_that_fills_memory_is_counted_and_the_session_goes_on(board):
    board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
    board.set_event_rate(0)  # as fast as the link carries
    out = run_child("""
        import sys
        import numpy as np
        import pytrelk
        from trelk import events as ev
        t = pytrelk.Trelk()
        t.open(sys.argv[1])
        ev.set_queue_limit(t, 1 << 40)
        unlimit = limit_address_space(64)  # far less than the stream needs
        t.request_events(3.0)
        assert ev.wait_stream_end(t, 120)
        state = ev.stream_state(t)
        assert state["dropped_memory"] > 0 and state["queued"] > 0, state
        assert state["dropped"] == state["dropped_memory"] and state["pending"] == state["queued"], state
        # Commands still work with memory full, and the queue still hands out what it kept, in
        # order (read once the limit is lifted: a reader's own array needs memory the stream may
        # have left none of, by a few kilobytes).
        assert t.get_teensy_sn() == 0xC0FFEE
        unlimit()
        head = ev.read_event_array(t, max_events=1000)
        assert np.array_equal((head["address"].astype(np.int64) << 13) | head["timestamp"], np.arange(1000))
        print("ok", state["dropped_memory"] > 0)
    """, board.path)
    assert out.split() == ["ok", "True"]


# ---- the virtual board's options

def test_the_virtual_board_refuses_a_rate_whose_stream_could_not_end(board):
    with pytest.raises(ValueError, match="between 0 and 1e8 events per second"):
        board.set_event_rate(1e19)
    board.set_event_rate(1e8)


def test_the_virtual_boards_clock_rate_from_the_command_line(tmp_path):
    import shutil
    command = shutil.which("trelk-virtual-board", path=str(__import__("pathlib").Path(sys.executable).parent))
    assert command, "trelk-virtual-board is installed beside the interpreter"
    link = tmp_path / "tty"
    server = subprocess.Popen([command, "--clock-ppm", "250000", "--link", str(link)],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert server.stdout.readline().strip() == str(link)
        t = pytrelk.Trelk()
        t.open(str(link))
        t.request_events(1.0)  # 0.8 s of real time on a clock 25 % fast
        assert ev.wait_stream_end(t, WAIT_S)
        records = ev.read_event_array(t)
        board_s = (records["time"][-1] - records["time"][0]) * TICK_S
        host_s = (records["arrival_ms"][-1] - records["arrival_ms"][0]) / 1000.0
        assert board_s / host_s == pytest.approx(1.25, abs=0.05)
        del t
    finally:
        server.terminate()
        server.wait(WAIT_S)
        server.stdout.close()


def test_the_virtual_boards_clock_rate_option(board):
    with pytrelk_virtual.VirtualBoard(clock_rate=1.0002) as fast:
        fast.set_clock_rate(0.9998)
    with pytest.raises(ValueError):
        board.set_clock_rate(0)


# ---- types

def test_the_private_stub_matches_the_module_and_mypy_uses_it(tmp_path):
    import pathlib
    import re
    root = pathlib.Path(__file__).resolve().parents[2]
    stub = (root / "bindings" / "pytrelk_lab.pyi").read_text()
    stubbed = set(re.findall(r"^def (\w+)\(", stub, re.M)) | set(re.findall(r"^(\w+):", stub, re.M))
    module = {name for name in vars(_lab) if not name.startswith("_")}
    assert stubbed == module

    def names(params):
        return [p.split(":")[0].strip() for p in params.split(",")]
    for name, params in re.findall(r"^def (\w+)\(([^)]*)\)", stub, re.M):
        signature = getattr(_lab, name).__doc__.splitlines()[0]
        assert names(params) == names(re.match(rf"{name}\(([^)]*)\)", signature).group(1)), signature
    script = tmp_path / "use.py"
    script.write_text(textwrap.dedent("""\
        import pytrelk
        from pytrelk import _lab
        from trelk import events
        t = pytrelk.Trelk()
        reveal_type(_lab.pending_events(t))
        reveal_type(events.read_event_array(t))
        _lab.set_queue_limit(t, "many")
        """))
    result = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), str(script),
                             str(root / "lab" / "trelk" / "events.py"), "--strict"],
                            capture_output=True, text=True, cwd=tmp_path, timeout=600)
    out = result.stdout
    assert re.search(r'use.py:5: note: Revealed type is "(builtins\.)?int"', out), out
    assert 'Argument 2 to "set_queue_limit" has incompatible type "str"; expected "int"' in out, out
    assert "events.py" not in out, out
    assert result.returncode == 1
