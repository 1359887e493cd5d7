"""Sweeps: step one setting of the board through a list of values and, at each point, measure.

    import trelk
    from trelk.sweep import Voltage, Spikes, Reading, steps

    with trelk.Board.open() as board:
        summary = board.sweep(setting=Voltage("AIN0"), values=steps(0.0, 1.8, 0.05),
                              measure=[Spikes(seconds=1.0), Reading("AOUT0")],
                              path="curve.arrows", settle_seconds=0.05)
    data = trelk.sweep.load_sweep("curve.arrows")
    print(data.column("set"), data.column("spikes_0"))

At each point the setting is set, the sweep waits ``settle_seconds``, then takes every measure in
turn, and the point goes to the file as one row before the next point begins (docs/python.md,
docs/cli/sweep.md). Settings: :class:`Voltage` (a DAC output), :class:`Current` (a current input
brought to a current through a DAC output), :class:`Led`. Measures: :class:`Spikes` (output events
per address in a window), :class:`C2F` (the 16 counters), :class:`Reading` (one input),
:class:`Waveform` (an input sampled while the stored waveform plays).
"""
from __future__ import annotations

import dataclasses
import math
import pathlib
import re
import time
from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence, TypedDict, Union

import numpy as np
import numpy.typing as npt

from . import conversions as conv
from . import events
from ._recfile import PathLike
from ._sweepfile import read as _read
from .errors import BoardError

if TYPE_CHECKING:
    from .board import Board

__all__ = ["Setting", "Voltage", "Current", "Led", "Measure", "Spikes", "C2F", "Reading", "Waveform",
           "steps", "parse_values", "parse_measure", "SweepSummary", "SweepData", "SweepMetadata", "load_sweep",
           "plot_sweep", "MAX_POINTS"]

MAX_POINTS = 100_000
Stop = Callable[[], bool]


class Interrupted(Exception):
    """A measure gave up its point because the sweep was asked to stop."""


def _unit(channel: str) -> str:
    """The unit of an input's readings, by its name."""
    return "V" if channel in conv.VOLTAGE_INPUTS else "A"


# ---- what is stepped

class Setting:
    """What a sweep steps. ``check`` refuses a value the board cannot take (ValueError, nothing
    sent); ``apply`` sets it and returns the value set (the nearest the board can do)."""

    unit: str = ""

    @property
    def label(self) -> str:
        raise NotImplementedError

    def check(self, value: object) -> float:
        raise NotImplementedError

    def apply(self, board: "Board", value: float) -> float:
        raise NotImplementedError

    def describe(self) -> dict[str, object]:
        return {"kind": type(self).__name__.lower(), **dataclasses.asdict(self), "unit": self.unit}  # type: ignore[call-overload]


@dataclasses.dataclass(frozen=True)
class Voltage(Setting):
    """A DAC output (AIN0 to AIN15), in volts; each value goes out as its nearest DAC code."""

    channel: str
    unit = "V"

    def __post_init__(self) -> None:
        object.__setattr__(self, "channel", conv.dac_output(self.channel).name)

    @property
    def label(self) -> str:
        return f"voltage {self.channel}"

    def check(self, value: object) -> float:
        return conv.check_volts(value)

    def apply(self, board: "Board", value: float) -> float:
        return board.set_voltage(channel=self.channel, volts=value)


@dataclasses.dataclass(frozen=True)
class Current(Setting):
    """A current input (GO0_P ...), in amperes, brought to each value by driving a DAC output."""

    channel: str
    output: str
    unit = "A"

    def __post_init__(self) -> None:
        object.__setattr__(self, "channel", conv.current_input(self.channel).name)
        object.__setattr__(self, "output", conv.dac_output(self.output).name)

    @property
    def label(self) -> str:
        return f"current {self.channel}"

    def check(self, value: object) -> float:
        return conv.check_amps(value, conv.current_input(self.channel))

    def apply(self, board: "Board", value: float) -> float:
        return board.set_current(channel=self.channel, amps=value, output=self.output)


@dataclasses.dataclass(frozen=True)
class Led(Setting):
    """The stimulus LED's intensity, a whole number from 0 to 255."""

    @property
    def label(self) -> str:
        return "LED"

    def check(self, value: object) -> float:
        if isinstance(value, (float, np.floating)) and float(value).is_integer():
            value = int(value)
        return float(conv.check_intensity(value))

    def apply(self, board: "Board", value: float) -> float:
        board.set_led(intensity=int(value))
        return value


# ---- what is measured

class Measure:
    """What a sweep measures at each point: the columns it adds (name, type) and how it takes them."""

    def columns(self) -> list[tuple[str, str]]:
        raise NotImplementedError

    def check(self, board: "Board") -> None:
        """Refuses, before the sweep starts, what would fail at its first point."""

    def take(self, board: "Board", stop: Stop) -> dict[str, object]:
        raise NotImplementedError

    def describe(self) -> dict[str, object]:
        return {"kind": type(self).__name__.lower(), **dataclasses.asdict(self)}  # type: ignore[call-overload]


@dataclasses.dataclass(frozen=True)
class Spikes(Measure):
    """The chip's output events in a window of ``seconds`` (nearest ms), counted per address:
    columns ``spikes_0`` to ``spikes_7``, and ``spikes_complete``, False when the window's stream
    ended without its last packet or the driver dropped events in it (the counts are then low)."""

    seconds: float

    def __post_init__(self) -> None:
        if conv.duration_ms(self.seconds, "spike window") == 0:
            raise ValueError("spike window 0 s is too short: give 0.001 to 65.535 s")

    def columns(self) -> list[tuple[str, str]]:
        return [(f"spikes_{a}", "uint32") for a in range(conv.EVENT_ADDRESSES)] + [("spikes_complete", "bool")]

    def check(self, board: "Board") -> None:
        if board.stream_running:
            raise BoardError(f"events are already being streamed from {board.path}: wait for that request to "
                             "end before a sweep counts spikes")

    def take(self, board: "Board", stop: Stop) -> dict[str, object]:
        trelk = board.trelk
        board.read_events()  # what came before the window is not counted
        before = events.stream_state(trelk)
        board.request_events(seconds=self.seconds)
        # The driver ends a stream whose last packet never comes at twice its length plus 2 s.
        deadline = time.monotonic() + 2 * self.seconds + 10.0
        while not board.wait_stream_end(timeout=0.1):
            if stop():
                raise Interrupted
            if time.monotonic() > deadline:
                raise BoardError(f"{board.path}: the spike window's stream did not end")
        taken = board.read_events()
        after = events.stream_state(trelk)
        counts = np.bincount(np.asarray(taken["address"], dtype=np.int64), minlength=conv.EVENT_ADDRESSES)
        row: dict[str, object] = {f"spikes_{a}": int(counts[a]) for a in range(conv.EVENT_ADDRESSES)}
        row["spikes_complete"] = (after["expired"] == before["expired"] and after["dropped"] == before["dropped"]
                                  and after["abandoned"] == before["abandoned"])
        return row


@dataclasses.dataclass(frozen=True)
class C2F(Measure):
    """The 16 current-to-frequency counters over ``seconds`` (nearest ms): ``c2f_0`` to ``c2f_15``."""

    seconds: float

    def __post_init__(self) -> None:
        conv.duration_ms(self.seconds, "counting time")

    def columns(self) -> list[tuple[str, str]]:
        return [(f"c2f_{i}", "uint32") for i in range(conv.C2F_COUNTERS)]

    def take(self, board: "Board", stop: Stop) -> dict[str, object]:
        counts = board.read_c2f(seconds=self.seconds)
        return {f"c2f_{i}": int(c) for i, c in enumerate(counts)}


@dataclasses.dataclass(frozen=True)
class Reading(Measure):
    """One reading of an input: column ``AOUT0_V`` for a voltage input, ``GO0_P_A`` for a current one."""

    channel: str

    def __post_init__(self) -> None:
        object.__setattr__(self, "channel", conv.adc_input(self.channel).name)

    @property
    def column(self) -> str:
        return f"{self.channel}_{_unit(self.channel)}"

    def columns(self) -> list[tuple[str, str]]:
        return [(self.column, "float64")]

    def take(self, board: "Board", stop: Stop) -> dict[str, object]:
        if _unit(self.channel) == "V":
            return {self.column: board.read_voltage(channel=self.channel)}
        return {self.column: board.read_current(channel=self.channel)}


@dataclasses.dataclass(frozen=True)
class Waveform(Measure):
    """``input`` sampled every ``interval_seconds`` while the stored waveform plays on ``output``:
    column ``waveform_AOUT1_V``, a list of samples per point."""

    output: str
    input: str
    interval_seconds: float

    def __post_init__(self) -> None:
        object.__setattr__(self, "output", conv.dac_output(self.output).name)
        object.__setattr__(self, "input", conv.adc_input(self.input).name)
        conv.interval_us(self.interval_seconds, min(conv.MIN_WAVEFORM_INTERVAL_US.values()))

    @property
    def column(self) -> str:
        return f"waveform_{self.input}_{_unit(self.input)}"

    def columns(self) -> list[tuple[str, str]]:
        return [(self.column, "list<float64>")]

    def check(self, board: "Board") -> None:
        conv.interval_us(self.interval_seconds, round(board.min_interval_seconds("waveform") * 1e6),
                         "waveform interval at the bit depth set")

    def take(self, board: "Board", stop: Stop) -> dict[str, object]:
        samples = board.acquire_waveform(output=self.output, input=self.input, interval_seconds=self.interval_seconds)
        return {self.column: [float(s) for s in samples]}


# ---- values and the command line's words for them

def steps(start: float, stop: float, step: float) -> list[float]:
    """start, start + step, ... up to stop, stop included when a whole number of steps away
    (to a part in 10^9); a negative step goes down."""
    for name, number in (("start", start), ("stop", stop), ("step", step)):
        if not math.isfinite(number):
            raise ValueError(f"sweep {name} {number!r} is not a finite number")
    if step == 0:
        raise ValueError("sweep step is 0: give a step that moves from start towards stop")
    span = (stop - start) / step
    if span < -1e-9:
        raise ValueError(f"a step of {step:g} never goes from {start:g} to {stop:g}: give it the other sign")
    count = int(math.floor(span + 1e-9)) + 1
    if count > MAX_POINTS:
        raise ValueError(f"{count} points are too many for one sweep: give at most {MAX_POINTS}")
    return [float(v) for v in np.round(start + np.arange(count) * step, 12)]


def parse_values(text: str) -> list[float]:
    """``START:STOP:STEP`` (see steps) or a comma-separated list of values."""
    def number(part: str) -> float:
        try:
            return float(part)
        except ValueError:
            raise ValueError(f"sweep values {text!r}: {part.strip()!r} is not a number") from None
    if ":" in text:
        parts = text.split(":")
        if len(parts) != 3:
            raise ValueError(f"sweep values {text!r}: give START:STOP:STEP, e.g. 0:1.8:0.05, or a list 0,0.5,1")
        start, stop, step = (number(p) for p in parts)
        return steps(start, stop, step)
    values = [number(p) for p in text.split(",")]
    if len(values) > MAX_POINTS:
        raise ValueError(f"{len(values)} points are too many for one sweep: give at most {MAX_POINTS}")
    return values


_DURATION = re.compile(r"^\s*([0-9.eE+-]+)\s*(ms|s)?\s*$")


def _seconds(text: str, what: str) -> float:
    match = _DURATION.match(text)
    try:
        if not match:
            raise ValueError
        value = float(match.group(1))
    except ValueError:
        raise ValueError(f"{what} {text!r} is not a duration: give seconds, e.g. 1s, 0.25 or 250ms") from None
    return value / 1000 if match.group(2) == "ms" else value


MEASURE_FORMS = "spikes=SECONDS, c2f=SECONDS, read=INPUT, waveform=OUTPUT,INPUT,INTERVAL"


def parse_measure(text: str) -> Measure:
    """A measure in the command line's words: ``spikes=1s``, ``c2f=100ms``, ``read=AOUT0``,
    ``waveform=AIN1,AOUT1,1e-4``."""
    kind, sep, argument = text.partition("=")
    kind = kind.strip().lower()
    if not sep or not argument.strip():
        raise ValueError(f"measure {text!r}: give one of {MEASURE_FORMS}")
    if kind == "spikes":
        return Spikes(seconds=_seconds(argument, "spike window"))
    if kind == "c2f":
        return C2F(seconds=_seconds(argument, "counting time"))
    if kind == "read":
        return Reading(argument.strip())
    if kind == "waveform":
        parts = [p.strip() for p in argument.split(",")]
        if len(parts) != 3:
            raise ValueError(f"measure {text!r}: give waveform=OUTPUT,INPUT,INTERVAL, e.g. waveform=AIN1,AOUT1,1e-4")
        return Waveform(parts[0], parts[1], _seconds(parts[2], "waveform interval"))
    raise ValueError(f"unknown measure {kind!r}: give one of {MEASURE_FORMS}")


# ---- results

@dataclasses.dataclass(frozen=True)
class SweepSummary:
    """What a sweep did: ``points`` of ``planned`` written to ``path``; ``stop_reason``
    ``"completed"``, or ``"interrupted"`` when a signal (Ctrl-C) ended it early."""

    path: pathlib.Path
    points: int
    planned: int
    stop_reason: str
    elapsed_s: float

    def load(self) -> "SweepData":
        return load_sweep(self.path)


class SweepMetadata(TypedDict, total=False):
    """A sweep's metadata as load_sweep returns it: the header written at the start, and what the
    reader found at the end (``summary``, ``ended_cleanly``, ``points``, ``damage``)."""

    format: str
    format_version: int
    board: dict[str, Any]
    module_version: list[int]
    host: str
    start_utc: str
    sweep: dict[str, Any]
    settings: dict[str, Any]
    user: dict[str, Any]
    summary: Optional[dict[str, Any]]
    ended_cleanly: bool
    points: int
    damage: Optional[str]


@dataclasses.dataclass(frozen=True)
class SweepData:
    """A sweep read back: ``table`` (a pyarrow Table, one row per point) and ``meta``."""

    table: Any
    meta: SweepMetadata

    @property
    def columns(self) -> list[str]:
        return list(self.table.column_names)

    def column(self, name: str) -> npt.NDArray[Any]:
        """One column as a NumPy array (a waveform column as a 2-D array, a row per point)."""
        if name not in self.table.column_names:
            raise KeyError(f"no column {name!r} in the sweep: it has {', '.join(self.table.column_names)}")
        values = self.table[name]
        if name.startswith("waveform_"):
            return np.array(values.to_pylist(), dtype=np.float64)
        return np.asarray(values.to_numpy())

    def spikes(self) -> npt.NDArray[np.uint32]:
        """The spike counts as an array of (points, addresses)."""
        names = [f"spikes_{a}" for a in range(conv.EVENT_ADDRESSES)]
        return np.stack([self.column(n) for n in names], axis=1).astype(np.uint32)

    def to_pandas(self) -> Any:
        """A pandas DataFrame of the points, the metadata in its ``attrs["trelk"]``."""
        frame = self.table.to_pandas()
        frame.attrs["trelk"] = dict(self.meta)
        return frame


def load_sweep(path: PathLike) -> SweepData:
    """Reads a sweep file: every point written, also from a file left by a crash
    (``meta["ended_cleanly"]`` False, ``meta["summary"]`` None). ValueError names a file that is
    not a sweep."""
    table, meta = _read(path)
    return SweepData(table, meta)  # type: ignore[arg-type]


def plot_sweep(data: SweepData, path: Union[str, pathlib.Path]) -> None:
    """Draws the curve of each measure against the value set into an image file (matplotlib):
    spike rate per address, counter frequency, readings, the mean of each waveform."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sweep = data.meta.get("sweep", {})
    setting = sweep.get("setting", {})
    measures: Sequence[dict[str, Any]] = sweep.get("measures", [])
    x = data.column("set")
    fig, axes = plt.subplots(len(measures) or 1, 1, figsize=(7, 3.2 * max(1, len(measures))), squeeze=False)
    for ax, measure in zip(axes[:, 0], measures):
        kind = measure.get("kind")
        if kind == "spikes":
            counts = data.spikes() / float(measure["seconds"])
            for address in range(counts.shape[1]):
                ax.plot(x, counts[:, address], marker=".", label=f"address {address}")
            ax.set_ylabel("spike rate (Hz)")
            ax.legend(fontsize="x-small", ncol=4)
        elif kind == "c2f":
            for i in range(conv.C2F_COUNTERS):
                ax.plot(x, data.column(f"c2f_{i}") / float(measure["seconds"]), marker=".", label=f"counter {i}")
            ax.set_ylabel("counter frequency (Hz)")
            ax.legend(fontsize="xx-small", ncol=4)
        elif kind == "reading":
            column = Reading(measure["channel"]).column
            ax.plot(x, data.column(column), marker=".")
            ax.set_ylabel(column.replace("_", " (", 1) + ")")
        elif kind == "waveform":
            column = Waveform(measure["output"], measure["input"], measure["interval_seconds"]).column
            ax.plot(x, data.column(column).mean(axis=1) if len(x) else x, marker=".")
            ax.set_ylabel(f"mean of {column[len('waveform_'):].replace('_', ' (', 1)})")
        ax.grid(True, alpha=0.3)
    label = f"{setting.get('kind', 'value')} {setting.get('channel', '')}".strip()
    axes[-1, 0].set_xlabel(f"{label} ({setting.get('unit') or 'intensity'})")
    axes[0, 0].set_title(f"sweep of {label}: {len(x)} points")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
