#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora: valid packets of every type, alone and in cut-up streams.

    fuzz/make_corpus.py          rewrites fuzz/corpus/<target>/ (deterministic; the output is committed)

Each seed is laid out the way its target reads its input through FuzzedDataProvider, which takes
byte strings from the front and integers from the back (the last byte first, as the most
significant). The comment at the top of each target says what its values mean. Every seed of
fuzz_receive is read back here through a model of that reading and must give the stream, the
reads and the settings it was written for.
"""
import shutil
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent


def packet(type_code, body=b""):
    return struct.pack(">H", (type_code << 10) | len(body)) + bytes(body)


def words(values):
    return b"".join(struct.pack(">H", v & 0xFFFF) for v in values)


def cut(total, pattern):
    sizes, i = [], 0
    while total > 0:
        n = min(total, pattern[i % len(pattern)])
        sizes.append(n)
        total -= n
        i += 1
    return sizes


class Provider:
    """FuzzedDataProvider as far as the targets use it."""

    def __init__(self, data):
        self.data, self.front, self.back = bytes(data), 0, len(data)

    def remaining(self):
        return self.back - self.front

    def take_bytes(self, n):
        n = min(n, self.remaining())
        out = self.data[self.front:self.front + n]
        self.front += n
        return out

    def take_int(self, top, width):
        """ConsumeIntegralInRange(0, top) of a `width`-byte type."""
        result, shift = 0, 0
        while shift < 8 * width and (top >> shift) > 0 and self.remaining() > 0:
            self.back -= 1
            result = (result << 8) | self.data[self.back]
            shift += 8
        return result % (top + 1)


# ---- What the board sends (fuzz_receive)
#
# The first byte from the back is the setup: bit 7 picks the mode, bits 0-2 the reply kind awaited
# first (modulo 7), bit 3 a silence is long rather than a moment, bit 4 a full read is followed by
# one that finds nothing, bit 6 whether events are requested. Then, before each read, a 16-bit
# control word from the back: bits 0-9 the read's size minus 1, bit 10 drain the event queue,
# bit 11 await another kind (one more byte from the back), bit 12 drop what earlier reads left
# held, bit 13 request events, bit 14 the line goes silent after the read, bit 15 accept only some
# packet types (one more byte from the back, after bit 11's). Without a control word left, a read
# takes 1024 bytes. The seeds here leave bits 14 and 15 clear.
#   raw mode (bit 7 clear): the stream is the first half of the bytes after the setup, so a seed
#     puts its stream first and pads between it and the controls until the halves fit;
#   built mode (bit 7 set): packets are built before the first read, each from one type byte
#     from the back (0-7 for types 1-8), for waveforms and events two more giving the body length
#     (0 to 1022), for counters one more giving the body's 33rd byte or not, and its body from the
#     front, while more than two bytes remain and fewer than 64 packets are built; the target ends
#     the stream with a status. So a seed of fewer than 64 packets has room for exactly one
#     control word after them, and one of 64 for any number.

NONE, STATUS, FIRMWARE_VERSION, READING, WAVEFORM, C2F_OUTPUT, SERIAL_NUMBER = range(7)
EVENTS = 0x40
BUILT = 0x80
SIZE, DRAIN, AWAIT, DROP_STALE, REQUEST_EVENTS, QUIET, ACCEPT = 0x03FF, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000
VARIABLE_TYPES = (4, 5, 6)
FIXED_BODY = {1: 1, 2: 3, 3: 2, 7: 32, 8: 4}
TRAILER = packet(1, [0])  # what the target puts after a built stream


def read_receive_seed(data):
    """What fuzz_receive makes of `data`: (setup, stream, [(control, awaited kind or None)])."""
    src = Provider(data)
    setup = src.take_int(255, 1)
    if setup & BUILT:
        stream = b""
        built = 0
        while src.remaining() > 2 and built < 64:
            type_code = src.take_int(7, 8) + 1
            body = src.take_int(1022, 8) if type_code in VARIABLE_TYPES else FIXED_BODY[type_code]
            if type_code == 7:
                body += src.take_int(1, 8)
            stream += packet(type_code, src.take_bytes(body).ljust(body, b"\0"))
            built += 1
        stream += TRAILER
    else:
        stream = src.take_bytes(src.remaining() // 2)
    reads, fed = [], 0
    while fed < len(stream):
        control = src.take_int(0xFFFF, 2) if src.remaining() >= 2 else SIZE
        kind = src.take_int(255, 1) % 7 if control & AWAIT else None
        if control & ACCEPT:
            src.take_int(255, 1)
        reads.append((control, kind))
        fed += min(1 + (control & SIZE), len(stream) - fed)
    return setup, stream, reads


def controls(reads, flags=0, at=None):
    """Control words for `reads` (sizes), `flags` in each; `at` maps a read's index to
    (more flags, awaited kind or None) for that read alone."""
    out = []
    for i, n in enumerate(reads):
        assert 1 <= n <= 1024
        more, kind = (at or {}).get(i, (0, None))
        control = (n - 1) | flags | more | (AWAIT if kind is not None else 0)
        out.append((control, kind))
    return out


def back_bytes(words_and_kinds):
    out = []
    for control, kind in words_and_kinds:
        out += [control >> 8, control & 0xFF]  # the most significant byte is taken first
        if kind is not None:
            out.append(kind)
    return out


def raw_seed(stream, reads, setup, flags=0, at=None):
    """A raw-mode seed: `stream` cut into `reads` (sizes summing to its length)."""
    assert not setup & BUILT and sum(reads) == len(stream), (sum(reads), len(stream))
    wanted = controls(reads, flags, at)
    back = back_bytes(wanted)
    assert len(back) <= len(stream) + 1, "more reads than half the input leaves room for"
    data = bytes(stream) + bytes(max(0, len(stream) - len(back))) + bytes(reversed([setup] + back))
    assert read_receive_seed(data) == (setup, bytes(stream), wanted)
    return data


def built_seed(packets, setup, reads=None, flags=0):
    """A built-mode seed: `packets` as (type, body); `reads` (sizes) cut the stream the target
    builds, trailer included; without them it goes in reads of 1024 bytes."""
    assert setup & BUILT and 0 < len(packets) <= 64
    stream = b"".join(packet(t, body) for t, body in packets) + TRAILER
    reads = reads or cut(len(stream), [1024])
    assert sum(reads) == len(stream), (sum(reads), len(stream))
    wanted = controls(reads, flags)
    if len(packets) < 64:
        wanted = wanted[:1]  # the target stops building with two bytes left: one control word
    back = [setup]
    for t, body in packets:
        back.append(t - 1)
        if t in VARIABLE_TYPES:
            back += [len(body) >> 8, len(body) & 0xFF]
        elif t == 7:
            back.append(len(body) - FIXED_BODY[t])
        else:
            assert len(body) == FIXED_BODY[t]
    back += back_bytes(wanted)
    data = b"".join(bytes(body) for _, body in packets) + bytes(reversed(back))
    setup_read, stream_read, reads_read = read_receive_seed(data)
    assert (setup_read, stream_read) == (setup, stream) and reads_read[:len(wanted)] == wanted
    return data


def board_packets():
    """(name, packet, the reply kind that answers it)"""
    p = [(f"status_{code}", packet(1, [code]), STATUS) for code in range(10)]
    p += [
        ("firmware_version", packet(2, [1, 12, 5]), FIRMWARE_VERSION),
        ("reading", packet(3, words([0x0800])), READING),
        ("reading_error_marker", packet(3, words([0xFFFF])), READING),
        ("status_for_a_reading", packet(1, [3]), READING),
        ("waveform_empty", packet(4), WAVEFORM),
        ("waveform_1", packet(4, words([0x0123])), WAVEFORM),
        ("waveform_511", packet(4, words(range(0, 511 * 8, 8))), WAVEFORM),
        ("status_for_a_waveform", packet(1, [4]), WAVEFORM),
        ("aer_empty", packet(5), NONE),
        ("aer_1", packet(5, words([0xE005])), NONE),
        ("aer_511", packet(5, words(range(511))), NONE),
        ("aer_last_empty", packet(6), NONE),
        ("aer_last_3", packet(6, words([0x1FFF, 0x2001, 0xFFFF])), NONE),
        ("aer_odd_byte", packet(5, words([0xE005]) + b"\xaa"), NONE),
        ("waveform_odd_byte", packet(4, words([0x0800]) + b"\xff"), WAVEFORM),
        ("c2f", packet(7, words(range(16))), C2F_OUTPUT),
        ("c2f_33_bytes", packet(7, words(range(16)) + b"\x00"), C2F_OUTPUT),
        ("teensy_sn", packet(8, struct.pack(">I", 0x00C0FFEE)), SERIAL_NUMBER),
    ]
    return p


def receive_seeds():
    seeds = {}
    everything = b""
    for name, pkt, kind in board_packets():
        # A packet of variable length is framed once the next header shows where it ends.
        stream = pkt + TRAILER if pkt[0] >> 2 in VARIABLE_TYPES else pkt
        seeds[f"{name}_awaited"] = raw_seed(stream, cut(len(stream), [1024]), setup=kind | EVENTS, flags=DRAIN)
        everything += pkt
    seeds["status_0_nothing_awaited"] = raw_seed(packet(1, [0]), [3], setup=NONE)
    everything += TRAILER
    # Half the input is the stream, so its reads are at most half as many as its bytes: the first
    # bytes one by one, as many as that leaves room for, the rest in reads of 1024.
    def bytewise_then_whole(total):
        for ones in range(total // 2, 0, -1):
            reads = [1] * ones + cut(total - ones, [1024])
            if 2 * len(reads) <= total + 1:
                return reads
        raise AssertionError(total)

    seeds["all_types_bytewise_then_whole"] = raw_seed(everything, bytewise_then_whole(len(everything)),
                                                      setup=EVENTS | SERIAL_NUMBER)
    seeds["all_types_odd_cuts"] = raw_seed(everything, cut(len(everything), [1, 2, 3, 7, 64, 1024, 5]),
                                           setup=EVENTS | STATUS, flags=DRAIN)
    stream = packet(5, words(range(511))) * 3 + packet(6, words(range(511, 600)))
    seeds["aer_stream_full_reads"] = raw_seed(stream, cut(len(stream), [1024]), setup=EVENTS, flags=DRAIN)
    seeds["aer_stream_split_reads"] = raw_seed(stream, cut(len(stream), [1000, 37, 1]), setup=EVENTS)
    seeds["aer_stream_requested_late"] = raw_seed(stream, cut(len(stream), [700]), setup=NONE, flags=DRAIN,
                                                  at={2: (REQUEST_EVENTS, None)})
    late = packet(6) + packet(5, words([1, 2, 3])) + TRAILER  # events after the last packet are dropped
    seeds["aer_after_last"] = raw_seed(late, [len(late)], setup=EVENTS)
    # Replies one by one, each read awaiting the next reply's kind, as commands in a row do.
    replies = [(packet(1, [0]), STATUS), (packet(3, words([0x0ABC])), READING),
               (packet(8, struct.pack(">I", 7)), SERIAL_NUMBER), (packet(2, [1, 12, 5]), FIRMWARE_VERSION),
               (packet(7, words(range(16))), C2F_OUTPUT)]
    stream = b"".join(p for p, _ in replies)
    seeds["replies_in_turn"] = raw_seed(stream, [len(p) for p, _ in replies], setup=NONE,
                                        at={i: (0, kind) for i, (_, kind) in enumerate(replies)})
    # A reply cut short by a time-out: its head is dropped as stale before the next one comes.
    head = packet(3, words([0x0123]))[:3]
    stream = head + packet(8, struct.pack(">I", 0x00C0FFEE))
    seeds["stale_head_then_reply"] = raw_seed(stream, [3, 6], setup=READING,
                                              at={1: (DROP_STALE, SERIAL_NUMBER)})
    stream = bytes([0xFF, 0x00, 0x13, 0x37, 0x04]) + packet(1, [0]) + packet(3, words([0x0800]))
    seeds["garbage_then_replies"] = raw_seed(stream, cut(len(stream), [4]), setup=READING)

    one_of_each = [(1, b"\x00"), (2, bytes([1, 12, 5])), (3, words([0x0800])), (4, words([1, 2, 3])),
                   (5, words([0xE005, 0x1FFF])), (6, words([0x2001])), (7, words(range(16))),
                   (8, struct.pack(">I", 0x00C0FFEE)), (5, words([0x0102]) + b"\x03"), (4, b"\x07"),
                   (7, words(range(16)) + b"\x00")]
    seeds["built_one_of_each"] = built_seed(one_of_each, setup=BUILT | EVENTS | STATUS, flags=DRAIN)
    stream_of_64 = [(5, words(range(i, i + 3))) for i in range(63)] + [(6, words([0x1FFF]))]
    length = sum(2 + len(body) for _, body in stream_of_64) + len(TRAILER)
    seeds["built_64_in_small_reads"] = built_seed(stream_of_64, setup=BUILT | EVENTS,
                                                  reads=cut(length, [1, 2, 3, 5, 7]), flags=DRAIN)
    return seeds


# ---- What the host sends (fuzz_request_decoder)
#
# Before each read a 16-bit control word from the back (bits 0-9 the read's size minus 1, bit 10
# the model restarts), then the read's bytes from the front, until nothing is left.


def seed(stream, reads, flags=0):
    """`stream` cut into `reads` (sizes summing to its length), `flags` or-ed into every control word."""
    assert sum(reads) == len(stream), (sum(reads), len(stream))
    return bytes(stream) + bytes(reversed(back_bytes(controls(reads, flags))))


def host_packets():
    p = {}
    p["reset_soft"] = packet(1, [0])
    p["reset_hard"] = packet(1, [1])
    p["get_firmware_version"] = packet(2)
    p["set_voltage"] = packet(3, words([1022]) + bytes([0]))
    p["set_voltage_waveform_empty"] = packet(4)
    p["set_voltage_waveform_3"] = packet(4, words([1022, 284, 0]))
    p["set_voltage_waveform_511"] = packet(4, words(i * 2 for i in range(511)))
    p["set_current"] = packet(5, words([0x1800]) + bytes([16, 20]))
    p["set_led_intensity"] = packet(6, [128])
    p["set_bit_depth_10"] = packet(7, [10])
    p["set_bit_depth_12"] = packet(7, [12])
    p["read_voltage"] = packet(8, [0])
    p["read_current"] = packet(8, [20])
    p["acquire_waveform"] = packet(9, words([100]) + bytes([0, 0]))
    p["acquire_transient_response"] = packet(10, words([284, 22]) + bytes([0, 0]))
    p["request_events"] = packet(11, words([999]))
    p["read_c2f_output"] = packet(12, words([9]))
    p["send_vorix_events_empty"] = packet(14)
    p["send_vorix_events_1"] = packet(14, struct.pack(">I", 0x000C0000))
    p["send_vorix_events_255"] = packet(14, b"".join(struct.pack(">I", 0x80101 + i) for i in range(255)))
    p["get_teensy_sn"] = packet(15)
    return p


def request_seeds():
    seeds = {}
    everything = b""
    for name, pkt in host_packets().items():
        seeds[name] = seed(pkt, [len(pkt)])
        everything += pkt
    seeds["all_types_bytewise"] = seed(everything, [1] * len(everything))
    seeds["all_types_odd_cuts"] = seed(everything, cut(len(everything), [1, 2, 3, 7, 64, 1024, 5]))
    hard = packet(1, [1]) + packet(15) + packet(2)
    seeds["hard_reset_then_restart"] = seed(hard, [3, 2, 2], flags=0x0400)
    return seeds


def write(target, seeds):
    out = HERE / "corpus" / target
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    for name, data in sorted(seeds.items()):
        (out / f"{name}.bin").write_bytes(data)
    print(f"{out.relative_to(HERE.parent)}: {len(seeds)} seeds")


if __name__ == "__main__":
    write("fuzz_receive", receive_seeds())
    write("fuzz_request_decoder", request_seeds())
