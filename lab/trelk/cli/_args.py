"""The argument parser and the converters of option values: each refuses a value with one line that
names the accepted range."""
from __future__ import annotations

import argparse
import math
import pathlib
import re
from typing import TYPE_CHECKING, Any, Callable, NoReturn, Optional, TypeVar

from .. import conversions as conv

if TYPE_CHECKING:
    from _typeshed import SupportsWrite

EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2
MAX_VIRTUAL_EVENT_RATE = 1e8
# Chip output events per second of a virtual board started for a command (--virtual).
DEFAULT_VIRTUAL_EVENT_RATE = 20000.0

T = TypeVar("T")


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line on stderr, exit status 2.

    A negative number in any notation ("-1e-3", "-inf") is a value, not an option, so that it
    reaches the check that names the accepted range."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._negative_number_matcher = re.compile(r"^-(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$|^-(inf|infinity|nan)$",
                                                   re.IGNORECASE)

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: {message} (see {self.prog} --help)\n")

    def _print_message(self, message: str, file: Optional[SupportsWrite[str]] = None) -> None:
        # A stream that cannot be written (its reader gone, its terminal closed) drops the message,
        # as argparse itself does from Python 3.10 on; the exit status still tells.
        try:
            super()._print_message(message, file)
        except OSError:
            pass


def _arg(convert: Callable[[str], Any]) -> Callable[[str], Any]:
    """An argparse type from a converter raising ValueError with a message of its own."""
    def parse(text: str) -> Any:
        try:
            return convert(text)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    parse.__name__ = convert.__name__
    return parse


def _float(text: str, what: str, unit: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"{what} {text!r} is not a number of {unit}") from None


def serial_number_arg(text: str) -> int:
    """A serial number, decimal or 0x hex, 0 to 4294967295."""
    body = text.strip()
    try:
        value = int(body[2:], 16) if body.lower().startswith("0x") else int(body, 10)
    except ValueError:
        raise ValueError(f"serial number {text!r} is not a number: give it in decimal or as 0x hex") from None
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError(f"serial number {text} is out of range: give 0 to 4294967295 (0xFFFFFFFF)")
    return value


def volts_arg(text: str) -> float:
    return conv.check_volts(_float(text, "voltage", "volts"))


def step_volts_arg(text: str) -> float:
    return conv.check_volts(_float(text, "step voltage", "volts"), "step voltage")


def seconds_arg(text: str) -> float:
    value = _float(text, "duration", "seconds")
    conv.duration_ms(value)
    return value


MAX_PAUSE_S = 86400.0


def pause_arg(text: str) -> float:
    value = _float(text, "interval", "seconds")
    if not 0 <= value <= MAX_PAUSE_S:
        raise ValueError(f"interval {text} s is out of range: give 0 to {MAX_PAUSE_S:g} s (a day)")
    return value


def timeout_arg(text: str) -> float:
    value = _float(text, "lock time-out", "seconds")
    if not (value >= 0):
        raise ValueError(f"lock time-out {text} s is out of range: give 0 s or more (inf waits for good)")
    return value


def sample_interval_arg(text: str) -> float:
    # The shortest interval depends on the kind of acquisition and the bit depth: checked with those.
    return _float(text, "interval", "seconds")


def count_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise ValueError(f"count {text!r} is not a whole number: give 0 (until interrupted) or more") from None
    if value < 0:
        raise ValueError(f"count {text} is out of range: give 0 (until interrupted) or more")
    return value


def intensity_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise ValueError(f"LED intensity {text!r} is not a whole number: give 0 to 255") from None
    return conv.check_intensity(value)


def rate_arg(text: str) -> float:
    value = _float(text, "event rate", "events per second")
    if not (math.isfinite(value) and 0 <= value <= MAX_VIRTUAL_EVENT_RATE):
        raise ValueError(f"event rate {text} is out of range: give 0 (as fast as the link carries) to 1e8")
    return value


def refresh_arg(text: str) -> float:
    value = _float(text, "refresh interval", "seconds")
    if not (0.01 <= value <= 0.25):
        raise ValueError(f"refresh interval {text} s is out of range: give 0.01 to 0.25 s")
    return value



def output_file_arg(text: str) -> pathlib.Path:
    """The file a command writes. "-" is refused rather than taken as a file of that name: these
    files are not a stream that standard output could carry."""
    if text == "":
        raise ValueError("the file name is empty: give the file to write, e.g. -o run1.arrows")
    if text == "-":
        raise ValueError("'-' would be a file named '-': this command writes a file, not standard output; "
                         "give its name, e.g. -o run1.arrows")
    return pathlib.Path(text)
