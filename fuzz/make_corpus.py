#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora: valid packets of every type, alone and in cut-up streams.

    fuzz/make_corpus.py          rewrites fuzz/corpus/<target>/ (deterministic; the output is committed)

A seed is laid out the way the targets read their input (FuzzedDataProvider): the byte stream at
the front; control values at the back, consumed from the last byte backwards. See the comment
at the top of each target for what the control bits mean.
"""
import shutil
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent


def packet(type_code, body=b""):
    return struct.pack(">H", (type_code << 10) | len(body)) + bytes(body)


def words(values):
    return b"".join(struct.pack(">H", v & 0xFFFF) for v in values)


def seed(stream, reads, setup=None, flags=0):
    """`reads`: the sizes the stream is cut into (summing to its length); `flags` is or-ed into
    every read's control word; `setup` (fuzz_receive only) is the first control byte."""
    assert sum(reads) == len(stream), (sum(reads), len(stream))
    consumed = [] if setup is None else [setup]
    for n in reads:
        assert 1 <= n <= 1024
        control = (n - 1) | flags
        consumed += [control >> 8, control & 0xFF]  # the most significant byte is taken first
    return bytes(stream) + bytes(reversed(consumed))


def cut(total, pattern):
    sizes, i = [], 0
    while total > 0:
        n = min(total, pattern[i % len(pattern)])
        sizes.append(n)
        total -= n
        i += 1
    return sizes


# ---- What the board sends (fuzz_receive)
def board_packets():
    p = {}
    for code in range(10):
        p[f"status_{code}"] = packet(1, [code])
    p["firmware_version"] = packet(2, [1, 12, 5])
    p["reading"] = packet(3, words([0x0800]))
    p["reading_error_marker"] = packet(3, words([0xFFFF]))
    p["waveform_empty"] = packet(4)
    p["waveform_1"] = packet(4, words([0x0123]))
    p["waveform_511"] = packet(4, words(range(0, 511 * 8, 8)))
    p["aer_empty"] = packet(5)
    p["aer_1"] = packet(5, words([0xE005]))
    p["aer_511"] = packet(5, words(range(511)))
    p["aer_last_empty"] = packet(6)
    p["aer_last_3"] = packet(6, words([0x1FFF, 0x2001, 0xFFFF]))
    p["c2f"] = packet(7, words(range(16)))
    p["c2f_33_bytes"] = packet(7, words(range(16)) + b"\x00")
    p["teensy_sn"] = packet(8, struct.pack(">I", 0x00C0FFEE))
    return p


def receive_seeds():
    seeds = {}
    everything = b""
    for name, pkt in board_packets().items():
        seeds[f"{name}_armed"] = seed(pkt, [len(pkt)], setup=0x7F, flags=0x0400)
        everything += pkt
    seeds["status_0_nothing_armed"] = seed(packet(1, [0]), [3], setup=0x00)
    seeds["all_types_bytewise"] = seed(everything, [1] * len(everything), setup=0x7F)
    seeds["all_types_odd_cuts"] = seed(everything, cut(len(everything), [1, 2, 3, 7, 64, 1024, 5]),
                                       setup=0x7F, flags=0x0400)
    stream = packet(5, words(range(511))) * 3 + packet(6, words(range(511, 600)))
    seeds["aer_stream_full_reads"] = seed(stream, cut(len(stream), [1024]), setup=0x40, flags=0x0400)
    seeds["aer_stream_split_reads"] = seed(stream, cut(len(stream), [1000, 37, 1]), setup=0x40)
    late = packet(6) + packet(5, words([1, 2, 3]))  # events after the last packet are dropped
    seeds["aer_after_last"] = seed(late, [len(late)], setup=0x40)
    return seeds


# ---- What the host sends (fuzz_request_decoder)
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
