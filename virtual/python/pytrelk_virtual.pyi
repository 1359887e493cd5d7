"""
A virtual TRELK board: the board's firmware emulated on a pseudo-terminal, for tests and for work without hardware. Pass VirtualBoard.path to pytrelk.Trelk.open.
"""
from __future__ import annotations
import typing
__all__: list[str] = ['Counters', 'EventPattern', 'HardResetMode', 'VirtualBoard']
class HardResetMode:
    """
    What the board does with a hard-reset request.
    
    Members:
    
      Restart : answer HardResetImminent, vanish, come back under the same path
    
      Fail : answer HardResetFailed
    
      NotSupported : answer HardResetNotSupported
    
      Status : answer the status given to set_hard_reset_mode
    """
    Fail: typing.ClassVar[HardResetMode]
    NotSupported: typing.ClassVar[HardResetMode]
    Restart: typing.ClassVar[HardResetMode]
    Status: typing.ClassVar[HardResetMode]
    __members__: typing.ClassVar[dict[str, HardResetMode]]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self, *args) -> tuple:
        ...
    def __reduce_ex__(self, *args) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class EventPattern:
    """
    Content of the AER output words while events are requested.
    
    Members:
    
      Model : spikes of the chip model
    
      Counter : word i is i mod 65536, to count lost events
    """
    Counter: typing.ClassVar[EventPattern]
    Model: typing.ClassVar[EventPattern]
    __members__: typing.ClassVar[dict[str, EventPattern]]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self, *args) -> tuple:
        ...
    def __reduce_ex__(self, *args) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class Counters:
    """
    Traffic since the board started.
    """
    def __reduce__(self, *args) -> typing.Any:
        ...
    def __reduce_ex__(self, *args) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def bytes_in(self) -> int:
        ...
    @property
    def bytes_out(self) -> int:
        ...
    @property
    def events_sent(self) -> int:
        ...
    @property
    def requests(self) -> int:
        ...
class VirtualBoard:
    """
    A virtual board serving on its own thread until close() (or the end of a with block).
    """
    def __enter__(self) -> VirtualBoard:
        ...
    def __exit__(self, *args) -> None:
        ...
    def __init__(self, link_path: str = '', seed: int = 1, serial_number: int = 12648430, firmware_version: tuple[int, int, int] = (1, 12, 5), publish: bool = True, clock_rate: float = 1.0) -> None:
        """
        Starts a board. link_path: where to publish the device (default: ttyTRELK in a fresh private directory; never over an existing file); seed: seed of its noise and spikes; publish: announce the board for `trelk list` while it runs (a RuntimeWarning says why when it cannot be); clock_rate: how fast its clock runs against real time (1.0002: 200 ppm fast).
        """
    def __reduce__(self, *args) -> typing.Any:
        ...
    def __reduce_ex__(self, *args) -> typing.Any:
        ...
    def bit_depth(self) -> int:
        ...
    def chip_events(self) -> list[int]:
        """
        Chip input event words received, in order.
        """
    def clear_requests(self) -> None:
        """
        Empties the request log.
        """
    def close(self) -> None:
        """
        Stops the board now: thread joined, pty closed, link removed. Idempotent.
        """
    def counters(self) -> Counters:
        ...
    def dac_code(self, dac_channel: int) -> int:
        ...
    def drop_next_reply(self) -> None:
        """
        No answer to the next request.
        """
    def drop_replies_of_type(self, request_type: int) -> None:
        """
        No answer to any request of this type code; -1 stops.
        """
    def led_intensity(self) -> int:
        ...
    def merge_next_reply_with_following(self) -> None:
        """
        Holds the next reply and writes it together with the one after it.
        """
    def reappear(self) -> None:
        """
        Brings a vanished device back under the same path.
        """
    def replace_next_reply_with_bytes(self, data: bytes) -> None:
        ...
    def replace_next_reply_with_status(self, status: int) -> None:
        ...
    def report_next_events_late(self, ticks: int, count: int = 1) -> None:
        """
        The next count AER output events are reported ticks board ticks (1 to 8191) after their stamp: events stamped after them go out first.
        """
    def requests(self) -> list:
        """
        Every complete request received, oldest first, as (type code, whole packet).
        """
    def send_raw(self, data: bytes) -> None:
        """
        Unsolicited bytes, now.
        """
    def set_clock_rate(self, rate: float) -> None:
        """
        How fast the board's clock runs against real time, 0.001 to 1000 (1.0002: 200 ppm fast); event timestamps and the length of requested streams follow it.
        """
    def set_event_pattern(self, pattern: EventPattern) -> None:
        ...
    def set_event_rate(self, events_per_second: float) -> None:
        """
        AER output events per second, at most 1e8 (a faster paced stream would never end); 0 sends as fast as the pty carries.
        """
    def set_firmware_version(self, major: int, minor: int, patch: int) -> None:
        ...
    def set_hard_reset_mode(self, mode: HardResetMode, status: int = 0) -> None:
        ...
    def set_range_switch_low(self, adc_channel: int, low: bool) -> None:
        """
        Position of the range switch of ADC channel 20, 21, 30 or 31 (default: high).
        """
    def set_restart_delay(self, delay_s: float) -> None:
        """
        How long the device stays away in a restart (default 0.2 s).
        """
    def set_sample_count(self, count: int) -> None:
        """
        Samples per acquisition; 0 follows the stored waveform (1 to 511).
        """
    def set_serial_number(self, serial_number: int) -> None:
        ...
    def set_serial_number_after_restart(self, serial_number: int | None) -> None:
        """
        Serial number after the next restart; None keeps it.
        """
    def set_time_constant(self, tau_s: float) -> None:
        """
        Time constant of the low-pass between a DAC output and its ADC input, in seconds.
        """
    def set_write_stall_timeout(self, timeout_s: float) -> None:
        """
        How long a reader may take nothing before unsent output is dropped (default 2 s).
        """
    def split_next_reply(self, gap_s: float) -> None:
        """
        The next reply one byte per write, gap_s apart.
        """
    def stored_waveform(self) -> list[int]:
        """
        DAC codes of the stored voltage waveform.
        """
    def vanish_now(self) -> None:
        """
        The device goes away: master closed, link removed.
        """
    def vanish_on_next_request(self) -> None:
        """
        The next request is read and logged, then the device goes away without answering.
        """
    def wait_for_requests(self, count: int, timeout_s: float) -> bool:
        """
        Waits until at least count requests are logged; False on time-out.
        """
    def wait_generation(self, generation: int, timeout_s: float) -> bool:
        """
        Waits until the device has appeared that many times and is present; False on time-out.
        """
    def wait_present(self, timeout_s: float) -> bool:
        """
        Waits until the device is present; False on time-out.
        """
    def wait_stream_end(self, timeout_s: float) -> bool:
        """
        Waits until no AER output stream runs; False on time-out.
        """
    @property
    def generation(self) -> int:
        """
        How many times the device has appeared (1 at start, +1 at every return).
        """
    @property
    def path(self) -> str:
        """
        The device path (a symbolic link to the pty).
        """
    @property
    def present(self) -> bool:
        """
        False while the device has vanished, and after close().
        """
    @property
    def published_file(self) -> str | None:
        """
        The file that announces the board for `trelk list`, or None.
        """
    @property
    def streaming(self) -> bool:
        """
        True while an AER output stream runs.
        """
