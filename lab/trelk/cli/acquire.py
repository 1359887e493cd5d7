"""`trelk acquire waveform|transient`: sample an input while an output plays; CSV, optionally a plot."""
from __future__ import annotations

import argparse
import os
from typing import Any, Optional

import numpy as np

from .. import conversions as conv
from ..errors import BoardError
from ._args import EXIT_OK, _arg, _float, sample_interval_arg, step_volts_arg, volts_arg
from ._args import Parser
from ._common import command_group, _unit, _write_rows, leaf, open_board
from ._streams import say

MAX_WAVEFORM_FILE_BYTES = 64 * 1024


def _plot_format(path: str) -> str:
    """The image format a plot file's extension names, checked before the board is used."""
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise BoardError("--plot needs matplotlib: python3 -m pip install matplotlib") from None
    formats = FigureCanvasBase.get_supported_filetypes()
    extension = os.path.splitext(path)[1][1:].lower()
    if extension not in formats:
        said = f": extension .{extension} is not an image format" if extension else " has no extension"
        raise ValueError(f"plot file {path}{said}: give one of {', '.join('.' + f for f in sorted(formats))}")
    return extension


def _check_plot_path(path: Optional[str]) -> None:
    if path is None:
        return
    if os.path.isdir(path):
        raise ValueError(f"plot file {path} is a directory: give a file name, e.g. {os.path.join(path, 'plot.png')}")
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise ValueError(f"plot file {path}: directory {directory} does not exist")
    _plot_format(path)


def _plot(path: str, times: np.ndarray, samples: np.ndarray, label: str, title: str) -> None:
    file_format = _plot_format(path)
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(times * 1e3, samples, marker=".", markersize=3)
    ax.set(xlabel="time (ms)", ylabel=label, title=title)
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, format=file_format)
    plt.close(fig)
    say(f"trelk: plot written to {path}")



def _acquisition_checks(args: argparse.Namespace, minimum: dict[int, int]) -> tuple[Any, Any, int]:
    output, adc = conv.dac_output(args.output), conv.adc_input(args.input)
    # A new connection works at 12 bits until told otherwise (--bit-depth).
    bits = int(args.bit_depth or 12)
    conv.interval_us(args.interval, minimum[bits], f"interval at {bits} bits")
    _check_plot_path(args.plot)
    return output, adc, bits


def _emit_samples(args: argparse.Namespace, adc: Any, samples: np.ndarray, title: str) -> None:
    times = np.arange(len(samples)) * (round(args.interval * 1e6) * 1e-6)
    _write_rows(["time_s", f"{adc.name}_{_unit(adc)}"], iter(zip(times, samples)))
    if args.plot:
        _plot(args.plot, times, samples, f"{adc.name} ({_unit(adc)})", title)


def cmd_acquire_waveform(args: argparse.Namespace) -> int:
    output, adc, bits = _acquisition_checks(args, conv.MIN_WAVEFORM_INTERVAL_US)
    points: Optional[list[float]] = None
    if args.volts_file:
        try:
            with open(args.volts_file, "rb") as file:
                data = file.read(MAX_WAVEFORM_FILE_BYTES + 1)
        except OSError as error:
            raise ValueError(f"waveform file {args.volts_file}: {error.strerror}") from None
        if len(data) > MAX_WAVEFORM_FILE_BYTES:
            raise ValueError(f"waveform file {args.volts_file} is longer than {MAX_WAVEFORM_FILE_BYTES} bytes: give "
                             f"up to {conv.MAX_WAVEFORM_POINTS} voltages separated by spaces, commas or lines")
        text = data.decode("utf-8", "replace").replace(",", " ").split()
        if len(text) > conv.MAX_WAVEFORM_POINTS:
            raise ValueError(f"waveform file {args.volts_file} has {len(text)} points: give 0 to "
                             f"{conv.MAX_WAVEFORM_POINTS} points")
        points = [_float(t if len(t) <= 40 else t[:37] + "...", f"waveform file {args.volts_file}: point", "volts")
                  for t in text]
    elif args.volts is not None:
        points = list(args.volts)
    if points is not None:
        if len(points) > conv.MAX_WAVEFORM_POINTS:
            raise ValueError(f"waveform of {len(points)} points is too long: give 0 to "
                             f"{conv.MAX_WAVEFORM_POINTS} points")
        for i, v in enumerate(points):
            try:
                conv.check_volts(v)
            except ValueError as error:
                raise ValueError(f"waveform point {i}: {error}") from None
    with open_board(args) as board:
        if args.bit_depth:
            board.set_bit_depth(bits=bits)
        if points is not None:
            board.set_voltage_waveform(volts=points)
        samples = board.acquire_waveform(output=output, input=adc, interval_seconds=args.interval)
    _emit_samples(args, adc, samples, f"{adc.name} while playing the waveform on {output.name}")
    return EXIT_OK


def cmd_acquire_transient(args: argparse.Namespace) -> int:
    output, adc, bits = _acquisition_checks(args, conv.MIN_TRANSIENT_INTERVAL_US)
    with open_board(args) as board:
        if args.bit_depth:
            board.set_bit_depth(bits=bits)
        samples = board.acquire_transient(output=output, input=adc, interval_seconds=args.interval,
                                          step_volts=args.step)
    _emit_samples(args, adc, samples, f"{adc.name} around a step of {output.name} to {args.step:g} V")
    return EXIT_OK


def add(commands: "argparse._SubParsersAction[Parser]") -> None:
    group = command_group(commands, "acquire", "acquisitions: waveform, transient (CSV, optional plot)",
                          "Sample an input while an output plays; CSV on stdout.")
    sub = leaf(group, "waveform", "play a waveform on an output and sample an input", cmd_acquire_waveform)
    waveform_source = sub.add_mutually_exclusive_group()
    waveform_source.add_argument("--volts", nargs="+", type=_arg(volts_arg), metavar="V",
                                 help="the waveform's points (default: the one stored on the board)")
    waveform_source.add_argument("--volts-file", metavar="FILE", help="the waveform's points, from a file")
    sub = leaf(group, "transient", "step an output and sample an input around the step", cmd_acquire_transient,
               "Step an output to a voltage and sample an input; the first sample is from before the step.")
    sub.add_argument("--step", required=True, type=_arg(step_volts_arg), metavar="V", help="step voltage, 0 to 1.8")
    for sub in group.choices.values():
        sub.add_argument("output", type=_arg(conv.dac_output), metavar="OUTPUT", help="DAC output, e.g. AIN0")
        sub.add_argument("input", type=_arg(conv.adc_input), metavar="INPUT", help="ADC input, e.g. AOUT0")
        sub.add_argument("--interval", required=True, type=_arg(sample_interval_arg), metavar="S",
                         help="sample interval in seconds, to the microsecond (at most 0.065535)")
        sub.add_argument("--bit-depth", type=int, choices=[10, 12],
                         help="set this bit depth first (10 allows shorter intervals)")
        sub.add_argument("--plot", metavar="FILE.png", help="also draw the samples into this image")
