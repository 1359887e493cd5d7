"""Private entry of the lab layer (the trelk package): chip output events as fixed records, in bulk,
with continuous time. Scripts use trelk.events; nothing here is part of pytrelk's public surface."""
from typing import Any, Optional

import pytrelk
from trelk.events import StreamState, TimeBase

EVENT_RECORD_SIZE: int
EVENT_FAST_PATH: bool
EVENT_RECORD_FIELDS: list[tuple[str, str]]

TICK_S: float
DAC_LSB_V: float
MAX_SETTABLE_VOLTAGE_V: float
MAX_DAC_CODE: int
MAX_DURATION_S: float
MAX_DURATION_MS: int
DURATION_RESOLUTION_S: float
MAX_INTERVAL_S: float
MAX_INTERVAL_US: int
INTERVAL_RESOLUTION_S: float
MIN_WAVEFORM_INTERVAL_US: dict[int, int]
MIN_TRANSIENT_INTERVAL_US: dict[int, int]
MAX_LED_INTENSITY: int
MAX_CHIP_EVENTS_PER_REQUEST: int
MAX_WAVEFORM_POINTS: int
C2F_COUNTERS: int
FIRST_CURRENT_INPUT: int
EVENT_ADDRESSES: int
CHIP_REORDER_TICKS: int
HARD_RESET_DELAY_S: int

def take_events(trelk: pytrelk.Trelk, out: Any, max_events: int) -> int: ...
def pending_events(trelk: pytrelk.Trelk) -> int: ...
def stream_state(trelk: pytrelk.Trelk) -> StreamState: ...
def wait_stream_end(trelk: pytrelk.Trelk, timeout_s: float) -> bool: ...
def set_queue_limit(trelk: pytrelk.Trelk, max_events: int) -> None: ...
def time_base(trelk: pytrelk.Trelk) -> TimeBase: ...
def flock_holder_pid(path: str) -> Optional[int]: ...
def detach(trelk: pytrelk.Trelk) -> bool: ...
