"""The ``trelk`` command: find, check and drive TRELK boards from the shell.

Data goes to stdout (CSV with a header line, or one value per line), messages to stderr, and
never to stdout: with stderr closed they are dropped. Exit status: 0 success, 1 a device or board
failure, 2 a usage error (nothing was sent to a board).
"""
from __future__ import annotations

import argparse
import contextlib
import errno
import json
import math
import os
import re
import signal
import subprocess
import sys
import threading
import time
from typing import Any, Callable, Iterator, NoReturn, Optional, Sequence

import numpy as np

from . import conversions as conv
from ._signals import Terminated, terminate
from . import device as device_checks
from .board import Board, locate
from .discovery import BoardInfo, find_boards
from .errors import BoardBusyError, BoardError

EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2
MAX_WAVEFORM_FILE_BYTES = 64 * 1024
DEFAULT_VIRTUAL_EVENT_RATE = 20000.0
MAX_VIRTUAL_EVENT_RATE = 1e8
LOCK_TIMEOUT_ADVICE = "--lock-timeout S, or --lock-timeout inf to wait as long as it takes"


# ---- the standard streams

def keep_standard_streams() -> None:
    """Points closed standard descriptors at /dev/null before anything is opened, and gives
    messages a place to be dropped when standard error is closed.

    A closed descriptor's number would go to the next file opened (the board's device, a virtual
    board's pseudo-terminal), and whatever writes to it at the C level would then write there.
    And with descriptor 2 closed at start Python leaves sys.stderr None, which print() takes as
    standard output: messages would land in the data. They are dropped instead, as cat does."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
            continue
        except OSError as error:
            if error.errno != errno.EBADF:
                continue
        opened = os.open(os.devnull, os.O_RDWR)  # the lowest free number: fd, as those below are open
        if opened != fd:
            os.dup2(opened, fd)
            os.close(opened)
        os.set_inheritable(fd, True)
    if sys.stderr is None:
        sys.stderr = open(os.devnull, "w", encoding="utf-8")


def say(message: str) -> None:
    """One line on standard error; dropped when there is none, or it can no longer be written (a
    terminal that has gone, a reader that has left)."""
    stream = sys.stderr
    if stream is None:
        return
    try:
        stream.write(message + "\n")
        stream.flush()
    except (OSError, ValueError):
        pass


# A small program that shows a line with the seconds counting on standard error until its standard
# input (a pipe from us) ends: when we are done, or gone.
_COUNTER = r"""
import os, select, signal, sys, time
signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is for the command that waits
text, start, shown = sys.argv[1], time.monotonic(), 0
while True:
    try:
        os.write(2, f"\r{text}: {shown} s\x1b[K".encode())
    except OSError:
        break
    shown += 1
    ready, _, _ = select.select([0], [], [], max(0.0, start + shown - time.monotonic()))
    if ready:
        break
"""


@contextlib.contextmanager
def counting_wait(prog: str, text: str) -> Iterator[None]:
    """While the block runs: on a terminal, "PROG: TEXT: N s" on one line of standard error with
    the seconds counting; elsewhere that line once, without the count. At the end, the time it
    took.

    pytrelk holds the interpreter lock through a hard reset, so no thread of ours could count
    meanwhile: a small child process counts, and ends when we close its input."""
    stream = sys.stderr
    live = False
    with contextlib.suppress(OSError, ValueError, AttributeError):
        live = stream is not None and stream.isatty()
    counter: Optional[subprocess.Popen[bytes]] = None
    if live:
        with contextlib.suppress(OSError, ValueError):
            stream.flush()
            counter = subprocess.Popen([sys.executable, "-I", "-S", "-c", _COUNTER, f"{prog}: {text}"],
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    if counter is None:
        live = False
        say(f"{prog}: {text}")
    started = time.monotonic()
    try:
        yield
    finally:
        took = time.monotonic() - started
        if counter is not None:
            assert counter.stdin is not None
            counter.stdin.close()
            counter.wait()
        say(f"\r{prog}: {text}: {took:.1f} s\x1b[K" if live else f"{prog}: waited {took:.1f} s")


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


# ---- device selection

def _add_selection(parser: argparse.ArgumentParser, suppress: bool, virtual: bool = True) -> None:
    """The options that choose a board; accepted before and after the subcommand (where a
    subcommand has a --virtual of its own, `virtual` leaves ours out)."""
    default: Any = argparse.SUPPRESS if suppress else None
    group = parser.add_argument_group("choosing the board (default: the one board attached)")
    choice = group.add_mutually_exclusive_group()
    choice.add_argument("-d", "--device", dest="select_device", default=default, metavar="DEVICE",
                        help="the board's serial device, e.g. /dev/ttyACM0")
    choice.add_argument("-s", "--serial", dest="select_serial", type=_arg(serial_number_arg), default=default,
                        metavar="N",
                        help="the board with this Teensy serial number (decimal or 0x hex)")
    if virtual:
        choice.add_argument("--virtual", dest="select_virtual", action="store_true",
                            default=argparse.SUPPRESS if suppress else False,
                            help="a fresh virtual board, started for this command")
    group.add_argument("--lock-timeout", type=_arg(timeout_arg), default=argparse.SUPPRESS if suppress else 0.0,
                       metavar="S", help="wait up to S seconds while another process holds the device (default 0)")
    group.add_argument("--virtual-event-rate", type=_arg(rate_arg), metavar="R",
                       default=argparse.SUPPRESS if suppress else DEFAULT_VIRTUAL_EVENT_RATE,
                       help="chip output events per second of --virtual (default %(default)s; "
                            "0: as fast as the link carries)" if not suppress else argparse.SUPPRESS)


def _tell_wait(message: str) -> None:
    say(f"trelk: {message}")


def _lock_timeout(args: argparse.Namespace) -> Optional[float]:
    return None if math.isinf(args.lock_timeout) else float(args.lock_timeout)


@contextlib.contextmanager
def open_board(args: argparse.Namespace) -> Iterator[Board]:
    """The board the options choose, closed at the end (a --virtual board stopped after it)."""
    if args.select_virtual:
        import pytrelk_virtual  # type: ignore[import-not-found, unused-ignore]
        with pytrelk_virtual.VirtualBoard() as virtual:
            virtual.set_event_rate(args.virtual_event_rate)
            say(f"trelk: using a virtual board at {virtual.path}")
            board = Board(virtual.path)
            args.virtual_board = virtual
            try:
                yield board
            finally:
                board.close()
        return
    board = Board.open(args.select_device, serial_number=args.select_serial, lock_timeout=_lock_timeout(args),
                       on_wait=_tell_wait)
    try:
        yield board
    finally:
        board.close()


# ---- output

def _number(value: float) -> str:
    """A board value (a 32-bit float) in the fewest digits that give it back exactly."""
    return str(np.float32(value))


def _unit(channel: Any) -> str:
    return "V" if int(channel) < 16 else "A"


def _write_rows(header: Sequence[str], rows: Iterator[Sequence[float]]) -> None:
    out = sys.stdout
    out.write(",".join(header) + "\n")
    out.flush()
    for time_s, *values in rows:
        out.write(",".join([f"{time_s:.6f}", *(_number(v) for v in values)]) + "\n")
        out.flush()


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


# ---- commands

def cmd_list(args: argparse.Namespace) -> int:
    boards = find_boards(probe=not args.no_probe)
    if args.json:
        print(json.dumps([b.as_dict() for b in boards], indent=2))
        return EXIT_OK
    if not boards:
        say("trelk: no boards found (a Teensy has USB vendor id 16c0; trelk-virtual-board starts a virtual one)")
        return EXIT_OK
    rows = [("DEVICE", "KIND", "USB ID", "USB SERIAL", "FIRMWARE", "SERIAL NUMBER", "STATE")]
    for b in boards:
        usb = f"{b.vendor_id:04x}:{b.product_id or 0:04x}" if b.vendor_id is not None else "-"
        firmware = ".".join(map(str, b.firmware)) if b.firmware else "-"
        serial = f"{b.serial_number} (0x{b.serial_number:X})" if b.serial_number is not None else "-"
        rows.append((b.path, b.kind, usb, b.usb_serial or "-", firmware, serial, b.state))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)) + "  " + r[-1])
    return EXIT_OK


def _find_info(path: str) -> Optional[BoardInfo]:
    key = device_checks.device_key(path)
    for info in find_boards(probe=False):
        if key is not None and device_checks.device_key(info.path) == key:
            return info
    return None


def cmd_info(args: argparse.Namespace) -> int:
    with open_board(args) as board:
        firmware = board.firmware_version()
        serial = board.serial_number()
        info = _find_info(board.path)
    print(f"device: {board.path}")
    if info is not None:
        print(f"kind: {info.kind}")
        if info.vendor_id is not None:
            print(f"usb: {info.vendor_id:04x}:{info.product_id or 0:04x} serial {info.usb_serial or '-'} "
                  f"({info.manufacturer or '?'} {info.product or '?'})")
    elif args.select_virtual:
        print("kind: virtual")
    print(f"firmware: {'.'.join(map(str, firmware))}")
    print(f"serial number: {serial} (0x{serial:X})")
    return EXIT_OK


def cmd_set_voltage(args: argparse.Namespace) -> int:
    with open_board(args) as board:
        print(_number(board.set_voltage(channel=args.channel, volts=args.volts)))
    return EXIT_OK


def cmd_set_current(args: argparse.Namespace) -> int:
    channel = conv.current_input(args.channel)
    conv.check_amps(args.amps, channel)
    with open_board(args) as board:
        print(_number(board.set_current(channel=channel, amps=args.amps, output=args.output)))
    return EXIT_OK


def cmd_set_led(args: argparse.Namespace) -> int:
    with open_board(args) as board:
        board.set_led(intensity=args.intensity)
    return EXIT_OK


def cmd_set_bit_depth(args: argparse.Namespace) -> int:
    with open_board(args) as board:
        board.set_bit_depth(bits=args.bits)
    return EXIT_OK


def _read(args: argparse.Namespace, kind: str) -> int:
    channels = [conv.voltage_input(c) if kind == "voltage" else conv.current_input(c) for c in args.channels]
    header = ["time_s"] + [f"{c.name}_{_unit(c)}" for c in channels]
    with open_board(args) as board:
        read = board.read_voltage if kind == "voltage" else board.read_current

        def rows() -> Iterator[list[float]]:
            start = time.monotonic()
            n = 0
            while args.count == 0 or n < args.count:
                if n:
                    # Paced from the start, so the readings do not drift later and later.
                    time.sleep(max(0.0, start + n * args.interval - time.monotonic()))
                now = time.monotonic() - start
                yield [now] + [read(channel=c) for c in channels]
                n += 1

        try:
            _write_rows(header, rows())
        except KeyboardInterrupt:
            if args.count != 0:
                raise
    return EXIT_OK


def cmd_read_voltage(args: argparse.Namespace) -> int:
    return _read(args, "voltage")


def cmd_read_current(args: argparse.Namespace) -> int:
    return _read(args, "current")


def cmd_reset(args: argparse.Namespace) -> int:
    with open_board(args) as board:
        if args.kind == "hard":
            from .board import HARD_RESET_DELAY_S
            with counting_wait("trelk reset", f"waiting for {board.path} to restart (about {HARD_RESET_DELAY_S} s)"):
                status = board.reset(kind=args.kind)
        else:
            status = board.reset(kind=args.kind)
    print(status.name)
    if status.name != "Success":
        say(f"trelk reset: the {args.kind} reset of {board.path} ended in {status.name}")
        return EXIT_FAILURE
    return EXIT_OK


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


def cmd_record(args: argparse.Namespace) -> int:
    from . import recording
    # The board is chosen once, with the options every command takes; the recorder's own device
    # argument and --virtual are the same choice made after the subcommand.
    chosen = [name for name, given in (("--device", args.select_device is not None),
                                       ("--serial", args.select_serial is not None),
                                       ("--virtual", args.select_virtual)) if given]
    own = [name for name, given in (("DEVICE", args.device is not None), ("--virtual", args.virtual)) if given]
    if chosen and own and not (chosen == own == ["--virtual"]):
        raise ValueError(f"the board is chosen twice ({' and '.join(chosen + own)}): choose it once, "
                         "e.g. trelk -d /dev/ttyACM0 record ... or trelk record --virtual ...")
    if args.virtual or args.select_virtual:
        import pytrelk_virtual  # type: ignore[import-not-found, unused-ignore]
        with pytrelk_virtual.VirtualBoard() as virtual:
            virtual.set_event_rate(args.virtual_event_rate)
            args.device, args.virtual = virtual.path, False
            args.meta = [("virtual_board", True), *args.meta]
            return int(recording.run_record_command(args))
    if args.device is None:
        if args.select_serial is not None:
            # Opened once to hear the serial number from the board itself, then handed over.
            with Board.open(serial_number=args.select_serial, lock_timeout=_lock_timeout(args),
                            on_wait=_tell_wait) as board:
                args.device = board.path
        else:
            args.device = locate(args.select_device)
    device_checks.wait_until_free(args.device, math.inf if _lock_timeout(args) is None else args.lock_timeout,
                                  _tell_wait)
    return int(recording.run_record_command(args))


def _check_terminal() -> None:
    """The monitor draws on a terminal it reads keys from: refuse before anything starts otherwise."""
    import curses

    if not (sys.stdin is not None and sys.stdin.isatty() and sys.stdout.isatty()):
        raise ValueError("monitor needs a terminal for its input and output: run it in a terminal "
                         "(for a file of events use trelk record)")
    try:
        curses.setupterm(os.environ.get("TERM") or None, sys.stdout.fileno())
    except curses.error:
        raise ValueError(f"monitor cannot draw on terminal type {os.environ.get('TERM') or '(TERM is not set)'}: "
                         "set TERM, e.g. TERM=xterm-256color") from None


def cmd_monitor(args: argparse.Namespace) -> int:
    from . import monitor
    _check_terminal()
    with open_board(args) as board:
        status = monitor.run(board, refresh=args.refresh)
        virtual = getattr(args, "virtual_board", None)
        if virtual is not None:
            # Every event the board made has been counted by now: the two figures match unless
            # events were lost on the way.
            say(f"trelk monitor: the virtual board sent {virtual.counters().events_sent} events")
    return status


# ---- the parser

def build_parser() -> Parser:
    parser = Parser(prog="trelk", description="Find, check and drive TRELK boards.",
                    epilog="Data goes to stdout, messages to stderr. Exit status: 0 ok, 1 device or board "
                           "failure, 2 usage error. `trelk COMMAND --help` for each command.")
    _add_selection(parser, suppress=False)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def leaf(group: Any, name: str, help: str, run: Callable[[argparse.Namespace], int],
             description: Optional[str] = None) -> Parser:
        sub: Parser = group.add_parser(name, help=help, description=description or help)
        _add_selection(sub, suppress=True)
        sub.set_defaults(run=run)
        return sub

    sub = leaf(commands, "list", "list the boards attached and the virtual boards running", cmd_list,
               "List TRELK boards: USB devices with the Teensy vendor id (16c0) and running virtual boards. "
               "A free board is asked for its firmware version and serial number; a held one shows the pid "
               "that holds it.")
    sub.add_argument("--json", action="store_true", help="one JSON array instead of a table")
    sub.add_argument("--no-probe", action="store_true", help="do not ask free boards over the link")

    leaf(commands, "info", "the chosen board's device, USB ids, firmware version and serial number", cmd_info)

    group = commands.add_parser("set", help="set an output: voltage, current, led, bit-depth",
                                description="Set an output of the board.").add_subparsers(
        dest="what", metavar="WHAT", required=True)
    sub = leaf(group, "voltage", "set a DAC output to the nearest DAC code; prints the voltage set", cmd_set_voltage)
    sub.add_argument("channel", type=_arg(conv.dac_output), metavar="CHANNEL",
                     help="DAC output: " + ", ".join(conv.DAC_OUTPUTS))
    sub.add_argument("volts", type=_arg(volts_arg), metavar="VOLTS", help="0 to 1.8")
    sub = leaf(group, "current", "bring a current input to a current; prints the current reached", cmd_set_current)
    sub.add_argument("channel", type=_arg(conv.current_input), metavar="CHANNEL",
                     help="current input: " + ", ".join(conv.CURRENT_INPUTS))
    sub.add_argument("amps", type=_arg(lambda t: _float(t, "current", "amperes")), metavar="AMPS",
                     help="0 to the input's full scale")
    sub.add_argument("--output", required=True, type=_arg(conv.dac_output), metavar="DAC",
                     help="the DAC output that drives it")
    sub = leaf(group, "led", "set the stimulus LED's intensity", cmd_set_led)
    sub.add_argument("intensity", type=_arg(intensity_arg), metavar="INTENSITY", help="0 (off) to 255")
    sub = leaf(group, "bit-depth", "set the ADC's bit depth", cmd_set_bit_depth)
    sub.add_argument("bits", type=_arg(conv.bit_depth), metavar="BITS", help="10 or 12")

    group = commands.add_parser("read", help="read inputs: voltage, current (CSV)",
                                description="Read inputs; CSV on stdout.").add_subparsers(
        dest="what", metavar="WHAT", required=True)
    for kind, names, convert, run in (("voltage", conv.VOLTAGE_INPUTS, conv.voltage_input, cmd_read_voltage),
                                      ("current", conv.CURRENT_INPUTS, conv.current_input, cmd_read_current)):
        unit = "volts" if kind == "voltage" else "amperes"
        sub = leaf(group, kind, f"read {kind} inputs in {unit}: CSV with a time column", run)
        sub.add_argument("channels", nargs="+", type=_arg(convert), metavar="CHANNEL",
                         help=f"{kind} input: " + ", ".join(names))
        sub.add_argument("--count", type=_arg(count_arg), default=1, metavar="N",
                         help="readings per channel (default 1; 0: until interrupted)")
        sub.add_argument("--interval", type=_arg(pause_arg), default=0.0, metavar="S",
                         help="seconds between readings (default 0: back to back)")

    sub = leaf(commands, "reset", "reset the chip, DACs and current sensors", cmd_reset,
               "Reset the chip, DACs and current sensors; hard also restarts the Teensy (takes seconds). "
               "Prints the board's status.")
    sub.add_argument("kind", choices=["soft", "hard"], help="soft or hard")

    group = commands.add_parser("acquire", help="acquisitions: waveform, transient (CSV, optional plot)",
                                description="Sample an input while an output plays; CSV on stdout.").add_subparsers(
        dest="what", metavar="WHAT", required=True)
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

    from . import recording
    record = recording.add_record_command(commands)
    _add_selection(record, suppress=True, virtual=False)
    record.set_defaults(run=cmd_record)

    sub = leaf(commands, "monitor", "a live view of the chip's output events (q quits)", cmd_monitor,
               "A live terminal view of the chip's output events: events per second per address, a rolling "
               "raster, totals and the stream's state. q or Ctrl-C quits.")
    sub.add_argument("--refresh", type=_arg(refresh_arg), default=0.2, metavar="S",
                     help="seconds between redraws, 0.01 to 0.25 (default 0.2)")
    return parser


def main(argv: Optional[list[str]] = None) -> int:
    keep_standard_streams()
    parser = build_parser()
    args = parser.parse_args(argv)
    prog = f"trelk {args.command}" + (f" {args.what}" if getattr(args, "what", None) else "")
    if sys.stdout is None:
        say(f"{prog}: standard output is closed: give the command somewhere to write, e.g. > FILE")
        return EXIT_USAGE
    for signum in (signal.SIGTERM, signal.SIGHUP):
        # Taken as Ctrl-C: the board is closed, a virtual board stopped. record and monitor take
        # over while they stream, to end between two batches of events.
        if signal.getsignal(signum) == signal.SIG_DFL:
            signal.signal(signum, terminate)
    try:
        try:
            return int(args.run(args))
        finally:
            # The command is over, however it ended: from here the process only reports and exits.
            # A signal that comes now (a second one sent just after a first, a late Ctrl-C) would
            # raise where nothing catches it or, once the interpreter has put the default actions
            # back on its way out, kill the process outright; a shell then takes the command for
            # interrupted by the user and drops the rest of its command line. It changes nothing
            # any more, so it is ignored. (Not in another thread, whose signals are not ours.)
            if threading.current_thread() is threading.main_thread():
                for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                    signal.signal(signum, signal.SIG_IGN)
    except ValueError as error:
        say(f"{prog}: {error}")
        return EXIT_USAGE
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, with nothing left to flush.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK
    except BoardBusyError as error:
        say(f"{prog}: {error.advice(LOCK_TIMEOUT_ADVICE)}")
        return EXIT_FAILURE
    except (BoardError, RuntimeError, OSError) as error:
        say(f"{prog}: {error}")
        return EXIT_FAILURE
    except Terminated as stop:
        say(f"{prog}: {'hung up' if stop.signum == signal.SIGHUP else 'terminated'}")
        return 128 + stop.signum
    except KeyboardInterrupt:
        say(f"{prog}: interrupted")
        return 130


if __name__ == "__main__":
    sys.exit(main())
