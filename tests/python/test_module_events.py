"""VorixOutputEvent instances that read_events hands over are built and freed on a path of their
own, and the timestamp and address fields are read and written on a shortcut of their own: these
tests hold both to the behaviour of instances built by the constructor."""
import copy
import gc
import pickle
import tracemalloc
import weakref

import numpy as np
import pytest

import pytrelk
import pytrelk_virtual

WAIT_S = 30.0  # generous: these machines are shared
E = pytrelk.VorixOutputEvent


class SubEvent(E):
    __slots__ = ()  # no __dict__, like the class itself


def stream(board, trelk, seconds, rate=100000):
    """Counter words from the virtual board, queued in full: word i is (i & 0x1FFF, i >> 13)."""
    board.set_event_pattern(pytrelk_virtual.EventPattern.Counter)
    board.set_event_rate(rate)
    logged = len(board.requests())
    trelk.request_events(seconds)
    assert board.wait_for_requests(logged + 1, WAIT_S)
    assert board.wait_stream_end(WAIT_S)
    # Answered after the stream's last packet: once it returns, every event is queued.
    trelk.get_teensy_sn()


@pytest.fixture(params=["constructed", "read_events", "subclass"])
def make(request, board, trelk):
    """Returns a function that makes a fresh event holding (5, 0), in the way the parameter names,
    and keeps no reference to it."""
    if request.param == "constructed":
        return lambda: E(5, 0)
    if request.param == "subclass":
        return lambda: SubEvent(5, 0)

    def from_stream():
        stream(board, trelk, 0.01, rate=20000)
        return trelk.read_events()[5]
    return from_stream


def test_fields_read_and_write_the_record(make):
    e = make()
    assert (e.timestamp, e.address) == (5, 0) == e.as_tuple()
    for timestamp, address in [(0, 0), (7, 4294967295), (4294967295, 1), (8191, 7)]:
        e.timestamp = timestamp
        e.address = address
        # as_tuple and the property's own getter read the record through pybind11, so they see
        # what the shortcut wrote.
        assert e.as_tuple() == (timestamp, address)
        assert (E.timestamp.fget(e), E.address.fget(e)) == (timestamp, address)
        assert (e.timestamp, e.address) == (timestamp, address)
    E.timestamp.fset(e, 12)
    assert e.timestamp == 12


@pytest.mark.parametrize("value, stored", [(True, 1), (False, 0), (np.uint32(9), 9), (np.int64(4294967295), 4294967295)])
def test_int_like_values_convert_as_pybind11_converts_them(make, value, stored):
    e = make()
    e.address = value
    assert e.address == stored and type(e.address) is int
    assert e.as_tuple() == (5, stored)


@pytest.mark.parametrize("value", [-1, 4294967296, 2**64, 1.0, 1.5, "1", None, np.float64(2.0), [1]])
@pytest.mark.parametrize("field", ["timestamp", "address"])
def test_bad_assignments_are_type_errors_and_change_nothing(make, field, value):
    e = make()
    with pytest.raises(TypeError, match=r"incompatible function arguments(.|\n)*arg0: int"):
        setattr(e, field, value)
    assert e.as_tuple() == (5, 0)


@pytest.mark.parametrize("action, error", [
    (lambda e: delattr(e, "timestamp"), AttributeError),
    (lambda e: setattr(e, "other", 1), AttributeError),
    (lambda e: e.__dict__, AttributeError),
    (copy.copy, TypeError),
    (pickle.dumps, TypeError),
])
def test_refusals_match(make, action, error):
    e = make()
    with pytest.raises(error):
        action(e)
    assert e.as_tuple() == (5, 0)


def test_a_second_init_is_ignored(make):
    e = make()
    e.__init__(1, 2)
    assert e.as_tuple() == (5, 0)


def test_weak_references_are_told_when_the_event_goes(make):
    e = make()
    gone = []
    ref = weakref.ref(e, lambda r: gone.append(r))
    assert ref() is e
    del e
    assert ref() is None and gone == [ref]


def test_events_outlive_their_board(board):
    t = pytrelk.Trelk()
    t.open(board.path)
    stream(board, t, 0.05)
    events = t.read_events()
    del t
    gc.collect()
    assert len(events) > 1000
    assert [e.as_tuple() for e in events] == [(i & 0x1FFF, i >> 13) for i in range(len(events))]
    events[-1].address = 4294967295
    assert events[-1].address == 4294967295


def test_the_fields_and_class_look_as_before():
    assert [n for n in E.__dict__ if not n.startswith("_")] == ["timestamp", "address", "as_tuple"]
    for name in ["timestamp", "address"]:
        field = E.__dict__[name]
        assert isinstance(field, property) and field.__doc__ == "" and field.fdel is None
        assert field.fget.__doc__ == "(self: pytrelk.VorixOutputEvent) -> int\n"
        assert field.fset.__doc__ == "(self: pytrelk.VorixOutputEvent, arg0: int) -> None\n"
        assert E.__dict__[name] is getattr(E, name)


def test_the_fields_refuse_objects_of_other_classes():
    class Other:
        timestamp = E.timestamp  # the same descriptor, on a class pybind11 knows nothing of

    other = Other()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        other.timestamp
    with pytest.raises(TypeError, match="incompatible function arguments"):
        other.timestamp = 2


def test_a_subclass_can_override_a_field():
    class Fixed(E):
        timestamp = property(lambda self: 42)

    f = Fixed(5, 3)
    assert (f.timestamp, f.address, f.as_tuple()) == (42, 3, (5, 3))


def test_freed_events_give_their_memory_back(board, trelk):
    # Instances from read_events live in the interpreter's own allocator, which tracemalloc sees.
    stream(board, trelk, 0.05)
    trelk.read_events()  # warm up whatever the first call sets up
    stream(board, trelk, 0.05)
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        events = trelk.read_events()
        held = tracemalloc.get_traced_memory()[0] - before
        count = len(events)
        del events
        gc.collect()
        left = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert count > 1000
    assert held >= count * 48, "tracemalloc did not see the instances; the check below would mean nothing"
    assert left < count * 4
