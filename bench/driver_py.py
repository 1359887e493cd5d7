"""The driver seen from Python, against the floor responder.

    python3 driver_py.py rt PATH N          N Trelk.get_firmware_version() round trips
    python3 driver_py.py stream PATH N      request_events, drained with read_events until N events
    python3 driver_py.py drain PATH N       the whole stream queued first, then one read_events
    python3 driver_py.py memory PATH N M    peak memory per queued event for a stream of N events,
                                            and growth while M unrequested events arrive
    python3 driver_py.py arrays PATH N      request_events, drained with trelk.events.read_event_array
                                            until N events (the loop of the C++ queue job)
    python3 driver_py.py arrays-kept PATH N the same, keeping every array (bytes held per event)
    python3 driver_py.py drain-arrays PATH N  the whole stream queued first, then one read_event_array

Prints one JSON object. Stream keys match the floor client's; counters are checked after the
timed part, from the events' address and timestamp (word = address << 13 | timestamp).
"""
import gc
import json
import os
import resource
import sys
import time

import pytrelk


def cpu_seconds():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def open_board(path):
    board = pytrelk.Trelk()
    board.open(path)
    return board


def count_lost(batches):
    lost, expect, total = 0, 0, 0
    for batch in batches:
        for e in batch:
            word = (e.address << 13) | e.timestamp
            lost += (word - expect) & 0xFFFF
            expect = (word + 1) & 0xFFFF
        total += len(batch)
    return total, lost


def round_trips(path, n):
    board = open_board(path)
    samples = []
    for i in range(-200, n):
        if i == 0:
            cpu0 = cpu_seconds()
        t0 = time.perf_counter()
        version = board.get_firmware_version()
        if i >= 0:
            samples.append(time.perf_counter() - t0)
        if version != (1, 12, 5):
            raise RuntimeError(f"unexpected version {version}")
    cpu = cpu_seconds() - cpu0
    del board
    samples.sort()
    return {"rt_median_us": samples[n // 2] * 1e6, "rt_p99_us": samples[n * 99 // 100] * 1e6,
            "rt_mean_us": sum(samples) / n * 1e6,
            "cpu_us_per_rt": cpu / n * 1e6, "n": n}


def stream(path, n):
    """A script's loop: take what has arrived, keep it, come back a little later."""
    board = open_board(path)
    batches = []
    got = 0
    deadline = time.monotonic() + 60
    t0 = time.perf_counter()
    board.request_events(65.535)
    while got < n and time.monotonic() < deadline:
        batch = board.read_events()
        if batch:
            batches.append(batch)
            got += len(batch)
        else:
            time.sleep(0.0002)
    seconds = time.perf_counter() - t0
    total, lost = count_lost(batches)
    del board
    return {"events": total, "lost": lost + (n - total if total < n else 0), "seconds": seconds,
            "events_per_s": total / seconds}


def drain(path, n):
    """Hand-over alone: the stream is queued in full (the version request is answered after the
    responder has written its last packet), then one read_events builds every Python object."""
    board = open_board(path)
    board.request_events(65.535)
    board.get_firmware_version()
    t0 = time.perf_counter()
    batch = board.read_events()
    seconds = time.perf_counter() - t0
    total, lost = count_lost([batch])
    del board
    return {"events": total, "lost": lost + max(0, n - total), "seconds": seconds,
            "events_per_s": total / seconds, "ns_per_event": seconds / max(1, total) * 1e9}


def count_lost_arrays(arrays):
    import numpy as np
    lost, expect, total = 0, 0, 0
    for a in arrays:
        if not len(a):
            continue
        words = (a["address"].astype(np.int64) << 13) | a["timestamp"]
        previous = np.concatenate(([expect - 1], words[:-1]))
        lost += int(((words - previous - 1) & 0xFFFF).sum())
        expect = (int(words[-1]) + 1) & 0xFFFF
        total += len(a)
    return total, lost


def arrays(path, n, keep):
    """The C++ queue job's loop from Python: take what has arrived as one new array, check it,
    come back in 2 ms when nothing was there. Without `keep` each array is dropped once checked,
    as the C++ job drops its vector; the check is O(1) per array: counter words step by one, so
    the continuous time does too, and the first and last words must be the expected ones (every
    event is checked one by one in the kept variant)."""
    from trelk.events import read_event_array
    board = open_board(path)
    kept = []
    got = lost = 0
    expect_word = 0
    expect_time = None
    batches = 0
    deadline = time.monotonic() + 60
    t0 = time.perf_counter()
    board.request_events(65.535)
    while got < n and time.monotonic() < deadline:
        batch = read_event_array(board)
        count = len(batch)
        if not count:
            time.sleep(0.002)
            continue
        batches += 1
        if keep:
            kept.append(batch)
        else:
            first_time, last_time = int(batch["time"][0]), int(batch["time"][-1])
            if expect_time is None:
                expect_time = first_time
            lost += last_time - expect_time + 1 - count
            first_word = (int(batch["address"][0]) << 13) | int(batch["timestamp"][0])
            last_word = (int(batch["address"][-1]) << 13) | int(batch["timestamp"][-1])
            lost += (first_word - expect_word) & 0xFFFF
            lost += (last_word - first_word + 1 - count) & 0xFFFF
            expect_time, expect_word = last_time + 1, (last_word + 1) & 0xFFFF
        got += count
    seconds = time.perf_counter() - t0
    result = {"events": got, "seconds": seconds, "events_per_s": got / seconds, "batches": batches}
    if keep:
        total, lost = count_lost_arrays(kept)
        # An array that owns its data counts it in its size; a view does not.
        held = sum(sys.getsizeof(b) + (0 if b.flags.owndata else b.nbytes) for b in kept)
        result["array_bytes_per_event"] = held / max(1, total)
    result["lost"] = lost + (n - got if got < n else 0)
    del board
    return result


def drain_arrays(path, n):
    """Hand-over alone into one array: the stream is queued in full first."""
    from trelk.events import read_event_array
    board = open_board(path)
    board.request_events(65.535)
    board.get_firmware_version()
    t0 = time.perf_counter()
    batch = read_event_array(board)
    seconds = time.perf_counter() - t0
    total, lost = count_lost_arrays([batch])
    del board
    return {"events": total, "lost": lost + max(0, n - total), "seconds": seconds,
            "events_per_s": total / seconds, "ns_per_event": seconds / max(1, total) * 1e9}


def status_kib(field):
    with open(f"/proc/{os.getpid()}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak():
    # Writing 5 to clear_refs sets the peak resident size back to the current one.
    with open(f"/proc/{os.getpid()}/clear_refs", "w") as f:
        f.write("5")


def memory(path, n, unsolicited):
    board = open_board(path)
    board.read_events()
    gc.collect()
    # Idle: the responder sends `unsolicited` AER words after the serial number; nothing asked
    # for them, so the queue must not grow. The version reply comes after them in the byte
    # stream, so when it returns they have all been handled.
    rss0 = status_kib("VmRSS")
    board.get_teensy_sn()
    board.get_firmware_version()
    rss_idle = status_kib("VmRSS")
    idle_queued = len(board.read_events())
    # Queued: the whole stream sits in the C++ queue before anything is drained.
    reset_peak()
    rss1 = status_kib("VmRSS")
    board.request_events(65.535)
    board.get_firmware_version()
    hwm = status_kib("VmHWM")
    rss2 = status_kib("VmRSS")
    events = board.read_events()
    total, lost = count_lost([events])
    del events
    del board
    return {"events": total, "lost": lost + max(0, n - total),
            "peak_bytes_per_event": (hwm - rss1) * 1024 / max(1, total),
            "held_bytes_per_event": (rss2 - rss1) * 1024 / max(1, total),
            "idle_events": unsolicited, "idle_queued": idle_queued,
            "idle_growth_kib": rss_idle - rss0}


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "rt":
        result = round_trips(path, max(2, int(sys.argv[3])))
    elif mode == "stream":
        result = stream(path, int(sys.argv[3]))
    elif mode == "drain":
        result = drain(path, int(sys.argv[3]))
    elif mode == "memory":
        result = memory(path, int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "arrays":
        result = arrays(path, int(sys.argv[3]), keep=False)
    elif mode == "arrays-kept":
        result = arrays(path, int(sys.argv[3]), keep=True)
    elif mode == "drain-arrays":
        result = drain_arrays(path, int(sys.argv[3]))
    else:
        sys.exit(__doc__)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
