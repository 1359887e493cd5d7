#!/usr/bin/env python3
"""A first tour of a TRELK board: versions, a voltage, a current, a waveform, a transient response,
chip events and the C2F counters, with plots.

    python3 examples/quickstart.py                 # on a virtual board
    python3 examples/quickstart.py /dev/ttyACM0    # on a real board
"""
from __future__ import annotations

import argparse
import contextlib
import math
import pathlib
import time
from typing import Callable, Iterator, Optional

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt

import pytrelk
from pytrelk import AdcChannel, DacChannel, Vorix


def section(title: str) -> None:
    print(f"\n== {title}")


def tour(device: str, out: pathlib.Path) -> list[pathlib.Path]:
    trelk = pytrelk.Trelk()
    trelk.open(device)
    plots: list[pathlib.Path] = []

    section("Versions")
    print(f"pytrelk {'.'.join(map(str, pytrelk.get_version()))}, "
          f"firmware {'.'.join(map(str, trelk.get_firmware_version()))}, "
          f"Teensy serial number {trelk.get_teensy_sn()} (0x{trelk.get_teensy_sn():X}) on {trelk.get_device_name()}")
    print("reset:", trelk.reset(pytrelk.ResetType.Soft).name)

    section("A voltage: set AIN0, read it back on AOUT0")
    # Outputs are set in DAC steps of about 1.76 mV; the value that was really set comes back.
    volts = trelk.set_voltage(DacChannel.AIN0, 1.2)
    print(f"asked for 1.2 V, set {volts:.6f} V, reads {trelk.read_voltage(AdcChannel.AOUT0):.6f} V "
          f"(maximum settable: {pytrelk.Trelk.max_settable_voltage_V:.4f} V)")

    section("A current: 20 uA into GO23, driven by the GO23 output")
    limit = trelk.get_max_current(AdcChannel.GO23)
    try:
        amps = trelk.set_current(AdcChannel.GO23, DacChannel.GO23, 20e-6)
        print(f"asked for 20 uA (limit {limit * 1e6:.2f} uA), set {amps * 1e6:.4f} uA, "
              f"reads {trelk.read_current(AdcChannel.GO23) * 1e6:.4f} uA")
    except RuntimeError as error:
        # The board may be unable to reach a current (range switch, load): it says so.
        print(f"the board could not set it: {error}")

    section("A waveform: one period of a sine on AIN1, sampled on AOUT1 every 0.5 ms")
    waveform = [0.9 + 0.7 * math.sin(2 * math.pi * i / 100) for i in range(100)]
    trelk.set_voltage_waveform(waveform)
    interval = 0.5e-3
    response = trelk.acquire_waveform(DacChannel.AIN1, AdcChannel.AOUT1, interval)
    print(f"{len(response)} samples, {min(response):.3f} V to {max(response):.3f} V")
    fig, ax = plt.subplots(figsize=(7, 4))
    stored = trelk.get_voltage_waveform()
    ax.plot([i * interval * 1e3 for i in range(len(stored))], stored, label="waveform set (AIN1)")
    ax.plot([i * interval * 1e3 for i in range(len(response))], response, ".", ms=3, label="samples (AOUT1)")
    ax.set(xlabel="time (ms)", ylabel="voltage (V)", title="Waveform and its response")
    ax.legend()
    plots.append(save(fig, out / "waveform.png"))

    section("A transient response: AIN2 steps from 0.3 V to 1.5 V, AOUT2 sampled every 50 us")
    trelk.set_voltage(DacChannel.AIN2, 0.3)
    step_interval = 50e-6
    transient = trelk.acquire_transient_response(DacChannel.AIN2, AdcChannel.AOUT2, step_interval, 1.5)
    print(f"{len(transient)} samples: before the step {transient[0]:.3f} V, last {transient[-1]:.3f} V")
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot([i * step_interval * 1e3 for i in range(len(transient))], transient, ".-", ms=3)
    ax.set(xlabel="time (ms)", ylabel="voltage (V)", title="Transient response to a 0.3 V to 1.5 V step")
    plots.append(save(fig, out / "transient.png"))

    section("Chip events: biases, an AER control event, pulses, and the chip's output events")
    trelk.send_vorix_events([
        Vorix.generate_biasgen_event(Vorix.BiasAddress.WTA_VGAIN_P, Vorix.BiasType.N,
                                     Vorix.BiasGenMasterCurrent.I240nA, 128),
        Vorix.generate_aerc_event(Vorix.CurrentOutputSelect.SelectLine0, Vorix.VoltageOutputSelect.NoneSelected,
                                  Vorix.VoltageInputSelect.NoneSelected, Vorix.SynapseSelect.DPI,
                                  Vorix.SRE_VEN_VSI | Vorix.WTA_VHEN_SI),
    ])
    listen_s = 1.0
    trelk.request_events(listen_s)
    events: list[pytrelk.VorixOutputEvent] = []
    started = time.monotonic()
    # Five pulses, 150 ms apart, while the board listens; then wait out the listening time.
    for _ in range(5):
        trelk.send_vorix_events([Vorix.generate_pulse_event()])
        time.sleep(0.15)
        events += trelk.read_events()
    while time.monotonic() - started < listen_s + 0.3:
        time.sleep(0.05)
        events += trelk.read_events()
    per_address = [sum(1 for e in events if e.address == a) for a in range(8)]
    print(f"{len(events)} output events in {listen_s:.1f} s; per address 0..7: {per_address}")
    if events:
        print("first events (timestamp in 1.024 ms units, address):", [e.as_tuple() for e in events[:4]])
    fig, ax = plt.subplots(figsize=(7, 4))
    seconds = unwrap_timestamps([e.timestamp for e in events])
    # A pulse makes every address spike in the same millisecond: mark those apart from the rest.
    addresses_at: dict[int, set[int]] = {}
    for e in events:
        addresses_at.setdefault(e.timestamp, set()).add(e.address)
    together = [len(addresses_at[e.timestamp]) == 8 for e in events]
    for flag, colour, label in ((False, "tab:blue", "spontaneous"), (True, "tab:red", "all addresses at once")):
        ax.plot([t for t, f in zip(seconds, together) if f == flag],
                [e.address for e, f in zip(events, together) if f == flag], "|", ms=9, color=colour, label=label)
    ax.set(xlabel="time (s)", ylabel="output address", yticks=range(8), ylim=(-0.5, 8.5),
           title="Chip output events")
    ax.legend(loc="upper right", ncol=2, fontsize="small")
    plots.append(save(fig, out / "raster.png"))

    section("C2F counters over 0.1 s")
    counts = trelk.read_c2f_output(0.1)
    print("counts per counter 0..15:", counts)
    return plots


def save(fig: plt.Figure, path: pathlib.Path) -> pathlib.Path:
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def main() -> None:
    args = parse_args(__doc__.split("\n\n")[0].replace("\n", " ") if __doc__ else "")
    with board_device(args.device) as device:
        plots = tour(device, args.out)
    print("\nPlots saved:")
    for path in plots:
        print(f"  {path}")


def unwrap_timestamps(stamps: list[int]) -> list[float]:
    """Board timestamps (1.024 ms units, 13 bits, wrapping every 8.4 s) as seconds from the first."""
    seconds: list[float] = []
    offset = 0
    previous = stamps[0] if stamps else 0
    for stamp in stamps:
        if stamp < previous - 4096:
            offset += 8192
        previous = stamp
        seconds.append((stamp + offset - stamps[0]) * 1.024e-3)
    return seconds


# ---- the board: the path given, or a virtual board. Each example carries its own copy of these
# few lines, so that it runs wherever it is copied.

DEFAULT_OUT = pathlib.Path(__file__).resolve().parent / "out"


def parse_args(description: str,
               add_arguments: Optional[Callable[[argparse.ArgumentParser], None]] = None) -> argparse.Namespace:
    """The options every example takes (a device path, --out), plus those `add_arguments` adds."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("device", nargs="?",
                        help="serial device of the board, e.g. /dev/ttyACM0 (default: start a virtual board)")
    parser.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT,
                        help=f"directory for the plots (default: {DEFAULT_OUT})")
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    return args


@contextlib.contextmanager
def board_device(device: Optional[str]) -> Iterator[str]:
    """The device path given, or else a virtual board's for the length of the block. Open the Trelk
    inside the block and let it go before the block ends: the virtual board stops with the block."""
    if device:
        yield device
        return
    import pytrelk_virtual

    with pytrelk_virtual.VirtualBoard() as board:
        print(f"No device given: using a virtual board at {board.path}")
        yield board.path


if __name__ == "__main__":
    main()
