"""What a lab script would do without this project: talk to the board by hand with os.read,
os.write and termios, and build one Python object per chip output event.

    python3 pyref.py rt PATH N      N GetFirmwareVersion round trips (after a warm-up)
    python3 pyref.py stream PATH    one RequestEvents, read 1024 bytes at a time until the type-6 packet

Prints one JSON object, with the same keys as the C floor client.
"""
import fcntl
import json
import os
import resource
import struct
import sys
import termios
import time
import tty


class OutputEvent:
    """One chip output event, the way a script would keep it."""

    __slots__ = ("timestamp", "address")

    def __init__(self, timestamp, address):
        self.timestamp = timestamp
        self.address = address


def open_device(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
    fcntl.flock(fd, fcntl.LOCK_EX)
    tty.setraw(fd, termios.TCSANOW)
    return fd


def read_exactly(fd, n):
    data = b""
    while len(data) < n:
        chunk = os.read(fd, n - len(data))
        if not chunk:
            raise EOFError("device closed")
        data += chunk
    return data


def cpu_seconds():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def round_trips(path, n):
    fd = open_device(path)
    request = bytes([0x08, 0x00])
    samples = []
    for i in range(-200, n):
        if i == 0:
            cpu0 = cpu_seconds()
        t0 = time.perf_counter()
        os.write(fd, request)
        reply = read_exactly(fd, 5)
        if i >= 0:
            samples.append(time.perf_counter() - t0)
        if reply[0] != 0x08:
            raise RuntimeError(f"unexpected reply {reply.hex()}")
    cpu = cpu_seconds() - cpu0
    os.close(fd)
    samples.sort()
    return {"rt_median_us": samples[n // 2] * 1e6, "rt_p99_us": samples[n * 99 // 100] * 1e6,
            "rt_mean_us": sum(samples) / n * 1e6,
            "cpu_us_per_rt": cpu / n * 1e6, "n": n}


def stream(path):
    fd = open_device(path)
    events = []
    buf = b""
    t0 = time.perf_counter()
    os.write(fd, bytes([0x2C, 0x02, 0xFF, 0xFF]))
    done = False
    while not done:
        buf += os.read(fd, 1024)
        off = 0
        while len(buf) - off >= 2:
            header = (buf[off] << 8) | buf[off + 1]
            size = (header & 0x3FF) + 2
            if len(buf) - off < size:
                break
            for (word,) in struct.iter_unpack(">H", buf[off + 2: off + 2 + (size - 2) // 2 * 2]):
                events.append(OutputEvent(word & 0x1FFF, word >> 13))
            if header >> 10 == 6:
                done = True
            off += size
        buf = buf[off:]
    seconds = time.perf_counter() - t0
    os.close(fd)
    lost, expect = 0, 0
    for e in events:
        word = (e.address << 13) | e.timestamp
        lost += (word - expect) & 0xFFFF
        expect = (word + 1) & 0xFFFF
    return {"events": len(events), "lost": lost, "seconds": seconds,
            "events_per_s": len(events) / seconds}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "rt":
        result = round_trips(sys.argv[2], max(2, int(sys.argv[3])))
    elif len(sys.argv) == 3 and sys.argv[1] == "stream":
        result = stream(sys.argv[2])
    else:
        sys.exit(f"usage: {sys.argv[0]} rt PATH N | stream PATH")
    print(json.dumps(result))


if __name__ == "__main__":
    main()
