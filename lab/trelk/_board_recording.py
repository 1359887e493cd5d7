"""What a Board adds for recordings: every command it sends logged while a background recording
runs (the recording's command table), and the record of which settings this session made."""
from __future__ import annotations

import functools
import inspect
import time
from typing import TYPE_CHECKING, Any, Callable, Iterable, Mapping, Optional, TypeVar, cast

from pytrelk import TeensyStatus

from . import conversions as conv
from ._cmdlog import CommandLog
from ._settings import KnownValues, every_output, known_values
from .errors import BoardError
from .recording import DEFAULT_REQUEST_CHUNK_S, PathLike

if TYPE_CHECKING:
    import pytrelk

    from ._background import BackgroundRecording
    from ._settings import BoardSettings

_Method = TypeVar("_Method", bound=Callable[..., Any])


def _command(method: _Method) -> _Method:
    """A Board method that sends a command: while a recording runs, it goes into the recording's
    command table (sent when, on which tick, with what arguments, to what result); and a setting
    it makes is noted as set by this session."""
    name = method.__name__
    signature = inspect.signature(method)

    @functools.wraps(method)
    def send(self: "Recordable", *args: Any, **kwargs: Any) -> Any:
        try:
            bound = signature.bind(self, *args, **kwargs)
        except TypeError:
            return method(self, *args, **kwargs)  # says what is wrong with the call
        bound.apply_defaults()
        arguments = {key: list(value) if isinstance(value, Iterable) and hasattr(value, "__next__") else value
                     for key, value in bound.arguments.items() if key != "self"}
        commands = self._command_log
        sent = time.monotonic()
        try:
            result = method(self, **arguments)
        except BaseException as error:
            if commands is not None:
                commands.add(name, arguments, sent, time.monotonic(), error=error)
            raise
        if commands is not None:
            commands.add(name, arguments, sent, time.monotonic(), result=result)
        self._note_known(name, arguments, result)
        return result

    return cast(_Method, send)


class Recordable:
    """The recording side of trelk.Board (a base class of it)."""

    _path: str
    _command_log: Optional[CommandLog]
    _known: set[str]

    if TYPE_CHECKING:
        @property
        def trelk(self) -> pytrelk.Trelk: ...

        def settings(self) -> BoardSettings: ...

    def recording(self, path: PathLike, *, seconds: Optional[float] = None, overwrite: bool = False,
                  request_chunk_s: float = DEFAULT_REQUEST_CHUNK_S, metadata: Optional[Mapping[str, object]] = None,
                  compress: bool = True, snapshot: bool = False) -> "BackgroundRecording":
        """Records the chip's output events into a file in the background, for as long as a
        ``with`` block runs (or ``seconds``, if that comes first), with every command sent through
        this Board meanwhile (chip events, voltages, currents, LED, bit depth, readings, resets)
        in the file's second table::

            with board.recording("run1.arrows") as rec:
                for _ in range(40):
                    board.send_chip_events([pytrelk.Vorix.generate_pulse_event()])
                    time.sleep(0.25)
            events, meta = recording.load_recording("run1.arrows")   # .commands: what was sent

        The recording has started (the board asked for events) when the block begins; it ends
        cleanly when the block ends (``stop_reason`` "completed", or "interrupted" when the block
        raised). Reading events or requesting them through this Board is refused meanwhile: the
        recording takes them. A full disk or a lost board ends the recording; leaving the block
        then raises RecordingStopped. ``snapshot``: read every input once at the start, into the
        metadata. The other options are trelk.recording.record's."""
        from ._background import BackgroundRecording

        if self._command_log is not None:
            raise BoardError(f"{self._path}: a recording is already running on this board")
        return BackgroundRecording(self, path, seconds=seconds, overwrite=overwrite, request_chunk_s=request_chunk_s,
                                   metadata=metadata, settings=self._recorded_settings(), known=set(self._known),
                                   compress=compress, snapshot=snapshot)

    def _attach_command_log(self, commands: CommandLog) -> None:
        if self._command_log is not None:
            raise BoardError(f"{self._path}: a recording is already running on this board")
        self._command_log = commands

    def _detach_command_log(self, commands: CommandLog) -> None:
        if self._command_log is commands:
            self._command_log = None

    def _refuse_while_recording(self, what: str) -> None:
        if self._command_log is not None:
            raise BoardError(f"{self._path}: cannot {what} while a recording runs on this board: the recording "
                             "takes the events (read them from its file)")

    def _note_known(self, command: str, arguments: Mapping[str, Any], result: Any) -> None:
        """Notes what a command that succeeded has set, for known_settings()."""
        if command == "set_voltage":
            self._known.add(f"voltages_V.{conv.dac_output(arguments['channel']).name}")
        elif command == "set_current":
            self._known.add(f"currents_A.{conv.current_input(arguments['channel']).name}")
            self._known.add(f"voltages_V.{conv.dac_output(arguments['output']).name}")
        elif command == "set_led":
            self._known.add("led_intensity")
        elif command == "set_bit_depth":
            self._known.add("bit_depth")
        elif command == "set_voltage_waveform":
            self._known.add("voltage_waveform_V")
        elif command == "reset" and result == TeensyStatus.Success:
            self._known.update(every_output())

    def known_settings(self) -> KnownValues:
        """What this session has set on the board: each value it set (or a reset in it set back),
        and None for each it never set, whose value on the board it cannot know (another process
        may have set it). settings() gives 0 for those; recordings store these."""
        return known_values(self.trelk, self._known)

    def _recorded_settings(self) -> dict[str, Any]:
        settings: dict[str, Any] = dict(self.settings())
        settings.update(self.known_settings())
        return settings


