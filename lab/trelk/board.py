"""`trelk.Board`: one board, opened in a `with` block, driven with named arguments in physical units.

    with trelk.Board.open() as board:                      # the one board attached
        board.set_voltage(channel="AIN0", volts=1.0)
        samples = board.acquire_transient(output="AIN0", input="AOUT0",
                                          interval_seconds=1e-4, step_volts=1.2)

What is sent is what was asked for, to the resolution of the board: a duration goes out as the
nearest whole millisecond, a sample interval as the nearest microsecond, a voltage as the nearest
DAC code, so a voltage the board returned can be fed back in and keeps its code.

Waits that take a while (a busy device, a hard reset) are told as INFO records of the logger
"trelk.board"; `logging.basicConfig(level=logging.INFO)` shows them.
"""
from __future__ import annotations

import logging
import math
import time
from types import TracebackType
from typing import TYPE_CHECKING, Callable, Iterable, Mapping, Optional, Sequence, Union

import numpy as np

import pytrelk
from pytrelk import BitDepth, ResetType, TeensyStatus, _lab

from . import conversions as conv
from . import device
from ._recorder import RecordingSummary
from ._board_recording import Recordable, _command
from ._cmdlog import CommandLog
from ._settings import BoardSettings, SetValues, set_values
from ._locate import MAX_SERIAL_NUMBER, check_lock_timeout, check_serial_number, locate
from .discovery import BoardInfo
from .errors import BoardError
from .recording import DEFAULT_REQUEST_CHUNK_S, PathLike

if TYPE_CHECKING:
    from .sweep import Measure, Setting, SweepSummary

Notify = Callable[[str], None]

log = logging.getLogger(__name__)

# How long pytrelk waits for the Teensy to restart in a hard reset (compiled into the module).
HARD_RESET_DELAY_S = conv.HARD_RESET_DELAY_S


def _log_wait(message: str) -> None:
    log.info("%s", message)


def _short(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


class Board(Recordable):
    """One TRELK board, held exclusively from opening until close() (or the end of a `with` block).

    Arguments are keyword-only and carry their unit in their name: volts, amps, seconds.
    Channels are pytrelk enumeration members or their names ("AIN0", "AOUT3", "GO0_P").
    ValueError means nothing was sent; BoardError (a RuntimeError) that the device or board failed.
    """

    def __init__(self, path: str, *, lock_timeout: Optional[float] = 0.0, on_wait: Optional[Notify] = None) -> None:
        """Opens the device at `path`.

        lock_timeout: seconds to wait while another process holds the device (None: as long as
        it takes); on_wait is told once who holds it (default: an INFO record of "trelk.board").
        """
        path = str(path)
        device.wait_until_free(path, check_lock_timeout(lock_timeout), on_wait or _log_wait)
        # pytrelk's open waits, without a time-out, for a device another process holds. The probe
        # above found it free; a process that takes it in the moment between the two makes this
        # open wait for it to let go.
        trelk = pytrelk.Trelk()
        try:
            trelk.open(path)
        except RuntimeError as error:
            raise BoardError(f"{path}: cannot open: {error}") from None
        self._trelk: Optional[pytrelk.Trelk] = trelk
        self._path = path
        self._identity: Optional[tuple[tuple[int, int, int], int]] = None
        self._chip_events: list[int] = []
        self._command_log: Optional[CommandLog] = None  # while a background recording runs
        self._known: set[str] = set()  # the settings this session made (see known_settings)

    @classmethod
    def open(cls, device: Optional[str] = None, *, serial_number: Optional[int] = None,
             lock_timeout: Optional[float] = 0.0, on_wait: Optional[Notify] = None,
             boards: Optional[Sequence[BoardInfo]] = None) -> "Board":
        """Opens a board by device path, by serial number, or the one board there is.

        device: a path such as /dev/ttyACM0. serial_number: the Teensy's serial number, read over
        the link from every free board (a virtual board publishes its own). With neither, the one
        board found is opened; none or several is an error. boards: choose among these instead
        of what find_boards() finds.
        """
        check_lock_timeout(lock_timeout)
        board = cls(locate(device, serial_number=serial_number, boards=boards), lock_timeout=lock_timeout,
                    on_wait=on_wait)
        if serial_number is not None and device is None:
            # Where a board was found comes from files anyone of ours can write: ask the board itself.
            try:
                answered = board.serial_number()
            except BaseException:
                board.close()
                raise
            if answered != serial_number:
                board.close()
                raise BoardError(f"{board.path} answered serial number {answered}, not {serial_number}: its "
                                 "announcement is wrong; open it by its device path if it is the one you want")
        return board

    # ---- life

    def close(self) -> None:
        """Releases the device now, whatever references to the board or to its pytrelk object
        remain (a traceback, the REPL's `_`). Calling it again does nothing; other methods then
        raise BoardError, and the pytrelk object refuses every use."""
        trelk, self._trelk = self._trelk, None
        if trelk is not None:
            try:
                _lab.detach(trelk)
            except ValueError as error:  # another thread is in a call on it
                self._trelk = trelk
                raise BoardError(f"{self._path}: cannot close: {error}") from None

    @property
    def closed(self) -> bool:
        return self._trelk is None

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, kind: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<trelk.Board {self._path} {'closed' if self.closed else 'open'}>"

    @property
    def path(self) -> str:
        """The device path the board was opened on."""
        return self._path

    @property
    def trelk(self) -> pytrelk.Trelk:
        """The pytrelk object underneath, for what Board does not offer. close() releases the
        device all the same; the object then refuses every use."""
        if self._trelk is None:
            raise BoardError(f"the board on {self._path} is closed: open it again with trelk.Board.open()")
        return self._trelk

    def _failed(self, operation: str, error: RuntimeError) -> BoardError:
        if isinstance(error, BoardError):  # already says where and what to do (a closed board)
            return error
        return BoardError(f"{self._path}: {operation} failed: {error}")

    # ---- identity

    def firmware_version(self) -> tuple[int, int, int]:
        """(major, minor, patch) of the board's firmware; BoardError when the board does not answer."""
        try:
            version = self.trelk.get_firmware_version()
        except RuntimeError as error:
            raise self._failed("reading the firmware version", error) from None
        if version == (255, 255, 255):
            raise BoardError(f"{self._path}: the board did not answer the firmware version request")
        return version

    def serial_number(self) -> int:
        """The Teensy's serial number."""
        try:
            return int(self.trelk.get_teensy_sn())
        except RuntimeError as error:
            raise self._failed("reading the serial number", error) from None

    # ---- outputs

    @_command
    def set_voltage(self, *, channel: conv.Channel, volts: float) -> float:
        """Sets a DAC output to the nearest DAC code; returns the voltage set."""
        output = conv.dac_output(channel)
        value = conv.volts_to_send(volts)
        try:
            return float(self.trelk.set_voltage(output, value))
        except RuntimeError as error:
            raise self._failed(f"setting {output.name} to {volts:g} V", error) from None

    @_command
    def set_voltage_waveform(self, *, volts: Union[Sequence[float], np.ndarray]) -> np.ndarray:
        """Stores up to 511 points for the acquisitions; returns the voltages set."""
        points = np.asarray(volts) if not isinstance(volts, (str, bytes)) else np.asarray(None)
        if points.ndim != 1:
            raise ValueError(f"waveform {_short(volts)} is not a sequence of voltages: give a list or 1-D "
                             "array of 0 to 1.8 V")
        if len(points) > conv.MAX_WAVEFORM_POINTS:
            raise ValueError(f"waveform of {len(points)} points is too long: give 0 to "
                             f"{conv.MAX_WAVEFORM_POINTS} points")
        values = []
        for i, point in enumerate(points.tolist()):
            try:
                values.append(conv.volts_to_send(point))
            except ValueError as error:
                raise ValueError(f"waveform point {i}: {error}") from None
        try:
            self.trelk.set_voltage_waveform(values)
        except RuntimeError as error:
            raise self._failed("storing the voltage waveform", error) from None
        return np.array(self.trelk.get_voltage_waveform(), dtype=np.float64)

    @_command
    def set_current(self, *, channel: conv.Channel, amps: float, output: conv.Channel) -> float:
        """Brings a current input to a current by driving a DAC output; returns the current reached."""
        current_input = conv.current_input(channel)
        dac = conv.dac_output(output)
        value = conv.check_amps(amps, current_input)
        try:
            return float(self.trelk.set_current(current_input, dac, value))
        except RuntimeError as error:
            raise self._failed(f"setting {current_input.name} to {amps:g} A through {dac.name}", error) from None

    @_command
    def set_led(self, *, intensity: int) -> None:
        """Sets the stimulus LED, 0 (off) to 255."""
        value = conv.check_intensity(intensity)
        try:
            self.trelk.set_led_intensity(value)
        except RuntimeError as error:
            raise self._failed(f"setting the LED to {value}", error) from None

    @_command
    def set_bit_depth(self, *, bits: Union[int, str, BitDepth]) -> None:
        """ADC conversions with 10 or 12 bits."""
        depth = conv.bit_depth(bits)
        try:
            self.trelk.set_bit_depth(depth)
        except RuntimeError as error:
            raise self._failed(f"setting the bit depth to {int(depth)}", error) from None

    # ---- readings

    @_command
    def read_voltage(self, *, channel: conv.Channel) -> float:
        """One reading of a voltage input, in volts."""
        adc = conv.voltage_input(channel)
        try:
            return float(self.trelk.read_voltage(adc))
        except RuntimeError as error:
            raise self._failed(f"reading {adc.name}", error) from None

    @_command
    def read_current(self, *, channel: conv.Channel) -> float:
        """One reading of a current input, in amperes."""
        adc = conv.current_input(channel)
        try:
            return float(self.trelk.read_current(adc))
        except RuntimeError as error:
            raise self._failed(f"reading {adc.name}", error) from None

    def min_interval_seconds(self, kind: str = "waveform") -> float:
        """Smallest sample interval of an acquisition ("waveform" or "transient") at the bit depth set."""
        tables = {"waveform": conv.MIN_WAVEFORM_INTERVAL_US, "transient": conv.MIN_TRANSIENT_INTERVAL_US}
        if kind not in tables:
            raise ValueError(f"unknown acquisition kind {kind!r}: use waveform or transient")
        table = tables[kind]
        bits = int(self.trelk.get_bit_depth())
        return table[bits] * 1e-6

    @_command
    def acquire_waveform(self, *, output: conv.Channel, input: conv.Channel, interval_seconds: float) -> np.ndarray:
        """Plays the stored waveform on `output` and samples `input` every interval (nearest µs).

        Returns the samples in volts or amperes, depending on the input.
        """
        dac, adc = conv.dac_output(output), conv.adc_input(input)
        bits = int(self.trelk.get_bit_depth())
        us = conv.interval_us(interval_seconds, conv.MIN_WAVEFORM_INTERVAL_US[bits], f"interval at {bits} bits")
        try:
            samples = self.trelk.acquire_waveform(dac, adc, conv.seconds_for_us(us))
        except RuntimeError as error:
            raise self._failed(f"acquiring {adc.name} while playing on {dac.name}", error) from None
        return np.array(samples, dtype=np.float64)

    @_command
    def acquire_transient(self, *, output: conv.Channel, input: conv.Channel, interval_seconds: float,
                          step_volts: float) -> np.ndarray:
        """Steps `output` to `step_volts` and samples `input` every interval; sample 0 is before the step."""
        dac, adc = conv.dac_output(output), conv.adc_input(input)
        bits = int(self.trelk.get_bit_depth())
        us = conv.interval_us(interval_seconds, conv.MIN_TRANSIENT_INTERVAL_US[bits], f"interval at {bits} bits")
        step = conv.volts_to_send(step_volts, "step voltage")
        try:
            samples = self.trelk.acquire_transient_response(dac, adc, conv.seconds_for_us(us), step)
        except RuntimeError as error:
            raise self._failed(f"acquiring {adc.name} around a step on {dac.name}", error) from None
        return np.array(samples, dtype=np.float64)

    @_command
    def read_c2f(self, *, seconds: float) -> np.ndarray:
        """The 16 current-to-frequency counters over a duration (nearest ms), as uint32."""
        ms = conv.duration_ms(seconds)
        try:
            counts = self.trelk.read_c2f_output(conv.seconds_for_ms(ms))
        except RuntimeError as error:
            raise self._failed("reading the C2F counters", error) from None
        return np.array(counts, dtype=np.uint32)

    # ---- the chip

    @_command
    def send_chip_events(self, events: Sequence[pytrelk.VorixInputEvent]) -> None:
        """Sends chip input events (from pytrelk.Vorix.generate_*), in requests of up to 255."""
        events = list(events)
        for event in events:
            if not isinstance(event, pytrelk.VorixInputEvent):
                raise ValueError(f"{event!r} is not a chip input event: make one with pytrelk.Vorix.generate_*")
        step = conv.MAX_CHIP_EVENTS_PER_REQUEST
        for start in range(0, max(len(events), 1), step):
            chunk = events[start:start + step]
            try:
                self.trelk.send_vorix_events(chunk)
            except RuntimeError as error:
                raise self._failed("sending chip events", error) from None
            self._chip_events.extend(int(e.event) for e in chunk)

    def request_events(self, *, seconds: float) -> None:
        """Asks the board to stream the chip's output events for a duration (nearest ms)."""
        self._refuse_while_recording("request events")
        ms = conv.duration_ms(seconds)
        try:
            self.trelk.request_events(conv.seconds_for_ms(ms))
        except RuntimeError as error:
            raise self._failed("requesting events", error) from None

    def read_events(self, *, max_events: Optional[int] = None) -> np.ndarray:
        """The chip output events received so far, as a structured array (see trelk.events)."""
        self._refuse_while_recording("read events")
        from . import events
        return events.read_event_array(self.trelk, max_events)

    def wait_stream_end(self, *, timeout: float) -> bool:
        """Waits until the requested event stream has ended; False on time-out."""
        from . import events
        return bool(events.wait_stream_end(self.trelk, timeout))

    @property
    def stream_running(self) -> bool:
        """True while requested output events are still coming."""
        from . import events
        return bool(events.stream_running(self.trelk))

    @property
    def dropped_events(self) -> int:
        """Output events dropped because the queue was full."""
        from . import events
        return int(events.dropped_events(self.trelk))

    @property
    def expired_requests(self) -> int:
        """Event requests whose stream ended by its time bound, with no last packet (see trelk.events)."""
        from . import events
        return int(events.expired_requests(self.trelk))

    def record(self, *, seconds: float, path: PathLike, overwrite: bool = False,
               request_chunk_s: float = DEFAULT_REQUEST_CHUNK_S, metadata: Optional[Mapping[str, object]] = None,
               progress: Optional[bool] = None, compress: bool = True, snapshot: bool = False) -> RecordingSummary:
        """Records the chip's output events for a duration into a file, with this board's
        known_settings() in its metadata (see trelk.recording.record for the options). It blocks;
        Board.recording records in the background while the script drives the board."""
        from . import recording
        return recording.record(self.trelk, seconds, path, overwrite=overwrite, request_chunk_s=request_chunk_s,
                                metadata=metadata, settings=self._recorded_settings(), progress=progress,
                                compress=compress, snapshot=snapshot)

    # ---- reset and the record of what was set

    @_command
    def reset(self, *, kind: Union[str, ResetType] = "soft") -> TeensyStatus:
        """Resets the chip, DACs and current sensors; "hard" also restarts the Teensy (about 10 s,
        during which no other Python thread runs).

        Returns the board's status: Success, or for a hard reset HardResetFailed or HardResetNotSupported.
        A hard reset logs an INFO record of "trelk.board" as it starts waiting and another when it ends.
        """
        if isinstance(kind, ResetType):
            reset_type = kind
        elif isinstance(kind, str) and kind.strip().lower() in ("soft", "hard"):
            reset_type = ResetType.Soft if kind.strip().lower() == "soft" else ResetType.Hard
        else:
            raise ValueError(f"unknown reset kind {kind!r}: use soft or hard")
        trelk = self.trelk
        hard = reset_type == ResetType.Hard
        if hard:
            log.info("hard reset of %s: waiting about %d s for the Teensy to restart", self._path, HARD_RESET_DELAY_S)
        started = time.monotonic()
        try:
            status = trelk.reset(reset_type)
        except RuntimeError as error:
            if hard:
                log.info("hard reset of %s failed after %.1f s", self._path, time.monotonic() - started)
            raise self._failed(f"{reset_type.name.lower()} reset", error) from None
        if hard:
            log.info("hard reset of %s: %s after %.1f s", self._path, status.name, time.monotonic() - started)
        if status == TeensyStatus.Success:
            self._chip_events.clear()
            if reset_type == ResetType.Hard:
                self._identity = None
        return status

    def settings(self) -> BoardSettings:
        """What this object has set on the board, and which board it is, as plain JSON-ready values.

        Outputs never set (or set back by a reset) read 0. Asks the board for its identity once.
        """
        values = set_values(self.trelk)
        if self._identity is None:
            self._identity = (self.firmware_version(), self.serial_number())
        firmware, serial_number = self._identity
        return {
            "device": self._path,
            "firmware_version": list(firmware),
            "serial_number": serial_number,
            **values,
            "dac_codes": {name: conv.dac_code(v) for name, v in values["voltages_V"].items()},
            "chip_events": list(self._chip_events),
        }

    def sweep(self, *, setting: "Setting", values: Sequence[float], measure: Sequence["Measure"], path: PathLike,
              settle_seconds: float = 0.0, overwrite: bool = False, metadata: Optional[Mapping[str, object]] = None,
              progress: Optional[bool] = None, on_point: Optional[Callable[[dict[str, object]], None]] = None,
              compress: bool = True) -> "SweepSummary":
        """Steps `setting` (trelk.sweep.Voltage, Current, Led) through `values`; at each point sets
        it, waits `settle_seconds`, takes each measure (trelk.sweep.Spikes, C2F, Reading, Waveform)
        and writes the point to `path` before the next begins (read it with trelk.sweep.load_sweep;
        see trelk.sweep and docs/python.md for the options). The last value stays set."""
        from . import _sweeprun
        return _sweeprun.run(self, setting, values, measure, path, settle_seconds=settle_seconds,
                             overwrite=overwrite, metadata=metadata, progress=progress, on_point=on_point,
                             compress=compress)
