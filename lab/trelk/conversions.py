"""Channel names, value ranges, and the values handed to pytrelk so that the board gets what was asked.

pytrelk quantises by truncation in single precision: a duration of 1.0 s becomes 999 ms, and a
voltage it returned, fed back in, can land one DAC step lower. The functions here pick the number
to pass so that pytrelk's truncation lands on the intended whole count: the nearest millisecond,
microsecond or DAC code to what the caller asked for.

Every check raises ValueError with one line that names the value and the accepted range.
"""
from __future__ import annotations

import math
from typing import Callable, Union

import numpy as np

import pytrelk
from pytrelk import AdcChannel, BitDepth, DacChannel, _lab

# The limits are the core's own (pytrelk._lab reads them from the driver), so that what is checked
# here is what the driver enforces.

# Volts per DAC code step, and the highest code a settable voltage reaches (1.8 V).
DAC_LSB_V: float = _lab.DAC_LSB_V
MAX_DAC_CODE: int = _lab.MAX_DAC_CODE
# The driver keeps the limit as a 32-bit float; as a number it is the one it stands for (1.8).
MAX_VOLTS: float = float(str(np.float32(_lab.MAX_SETTABLE_VOLTAGE_V)))

# Event requests and counter readings: whole milliseconds, 0 to 65535.
MAX_DURATION_MS: int = _lab.MAX_DURATION_MS
# Acquisition sample intervals: whole microseconds, up to 65535; the minimum depends on the bit depth.
MAX_INTERVAL_US: int = _lab.MAX_INTERVAL_US
MIN_WAVEFORM_INTERVAL_US: dict[int, int] = dict(_lab.MIN_WAVEFORM_INTERVAL_US)
MIN_TRANSIENT_INTERVAL_US: dict[int, int] = dict(_lab.MIN_TRANSIENT_INTERVAL_US)

MAX_LED_INTENSITY: int = _lab.MAX_LED_INTENSITY
MAX_CHIP_EVENTS_PER_REQUEST: int = _lab.MAX_CHIP_EVENTS_PER_REQUEST
MAX_WAVEFORM_POINTS: int = _lab.MAX_WAVEFORM_POINTS
C2F_COUNTERS: int = _lab.C2F_COUNTERS
EVENT_ADDRESSES: int = _lab.EVENT_ADDRESSES
# One event timestamp tick, in seconds (1.024 ms).
TICK_S: float = _lab.TICK_S
# How long the driver waits for the Teensy to restart in a hard reset.
HARD_RESET_DELAY_S: int = _lab.HARD_RESET_DELAY_S

_F32 = np.float32
_MS_F32 = _F32(_lab.DURATION_RESOLUTION_S)
_US_F32 = _F32(_lab.INTERVAL_RESOLUTION_S)
_MAX_DURATION_F32 = _F32(_lab.MAX_DURATION_S)
_MAX_INTERVAL_F32 = _F32(_lab.MAX_INTERVAL_S)
_MAX_VOLTS_F32 = _F32(_lab.MAX_SETTABLE_VOLTAGE_V)

Channel = Union[str, DacChannel, AdcChannel]

DAC_OUTPUTS = list(DacChannel.__members__)
VOLTAGE_INPUTS = [name for name, member in AdcChannel.__members__.items() if int(member) < _lab.FIRST_CURRENT_INPUT]
CURRENT_INPUTS = [name for name, member in AdcChannel.__members__.items() if int(member) >= _lab.FIRST_CURRENT_INPUT]


def _name_list(names: list[str]) -> str:
    return ", ".join(names)


def _lookup(value: object, names: list[str], kind: str) -> str:
    """The member name that `value` (a name in any letter case) stands for."""
    if isinstance(value, str):
        by_upper = {name.upper(): name for name in names}
        found = by_upper.get(value.strip().upper())
        if found is not None:
            return found
    raise ValueError(f"unknown {kind} {value!r}: use one of {_name_list(names)}")


def dac_output(value: Channel) -> DacChannel:
    """A DAC output given as a DacChannel member or its name ("AIN0", "ain0")."""
    if isinstance(value, DacChannel):
        return value
    if isinstance(value, AdcChannel):
        raise ValueError(f"AdcChannel.{value.name} is an input, not a DAC output: use one of {_name_list(DAC_OUTPUTS)}")
    return DacChannel.__members__[_lookup(value, DAC_OUTPUTS, "DAC output")]


def _input_of_kind(value: Channel, names: list[str], kind: str, other_names: list[str],
                   other_kind: str, is_other: Callable[[int], bool]) -> AdcChannel:
    """An input of one kind; the other kind is refused with the names that are accepted."""
    wrong_kind = f"is a {other_kind}, not a {kind}: use one of {_name_list(names)}"
    if isinstance(value, AdcChannel):
        if is_other(int(value)):
            raise ValueError(f"{value.name} {wrong_kind}")
        return value
    if isinstance(value, str) and value.strip().upper() in other_names:
        raise ValueError(f"{value.strip().upper()} {wrong_kind}")
    return AdcChannel.__members__[_lookup(value, names, kind)]


def voltage_input(value: Channel) -> AdcChannel:
    """A voltage input (AOUT0 to AOUT15) given as an AdcChannel member or its name."""
    return _input_of_kind(value, VOLTAGE_INPUTS, "voltage input", CURRENT_INPUTS, "current input",
                          lambda number: number >= _lab.FIRST_CURRENT_INPUT)


def current_input(value: Channel) -> AdcChannel:
    """A current input (GO0_P to GO20_N) given as an AdcChannel member or its name."""
    return _input_of_kind(value, CURRENT_INPUTS, "current input", VOLTAGE_INPUTS, "voltage input",
                          lambda number: number < _lab.FIRST_CURRENT_INPUT)


def adc_input(value: Channel) -> AdcChannel:
    """Any ADC input, voltage or current, as an AdcChannel member or its name."""
    if isinstance(value, AdcChannel):
        return value
    if isinstance(value, DacChannel):
        raise ValueError(f"DacChannel.{value.name} is an output, not an input: use one of "
                         f"{_name_list(VOLTAGE_INPUTS + CURRENT_INPUTS)}")
    return AdcChannel.__members__[_lookup(value, VOLTAGE_INPUTS + CURRENT_INPUTS, "ADC input")]


def bit_depth(value: Union[int, str, BitDepth]) -> BitDepth:
    """10 or 12 (int, text, or BitDepth member)."""
    if isinstance(value, BitDepth):
        return value
    try:
        bits = int(str(value).strip())
    except ValueError:
        bits = -1
    if bits == 10:
        return BitDepth.BitDepth10
    if bits == 12:
        return BitDepth.BitDepth12
    raise ValueError(f"bit depth {value!r} is not supported: use 10 or 12")


def shown(number: float) -> str:
    """A number as given, to the last digit that tells it apart ("1.8000000001", "2", "inf")."""
    text = repr(float(number))
    return text[:-2] if text.endswith(".0") else text


def _number(value: object, what: str, unit: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"{what} {value!r} is not a number of {unit}")
    try:
        number = float(value)
    except OverflowError:  # an int beyond any float: out of every range
        number = math.inf if value > 0 else -math.inf  # type: ignore[operator, unused-ignore]
    if math.isnan(number):
        raise ValueError(f"{what} is NaN: give a number of {unit}")
    return number


def check_volts(value: object, what: str = "voltage") -> float:
    """A voltage from 0 to 1.8 V, as a float."""
    volts = _number(value, what, "volts")
    if not 0.0 <= volts <= MAX_VOLTS:
        raise ValueError(f"{what} {shown(volts)} V is out of range: give 0 to {MAX_VOLTS:g} V")
    return volts


def dac_code(volts: float) -> int:
    """The DAC code nearest to a voltage accepted by check_volts."""
    return min(int(round(volts / DAC_LSB_V)), MAX_DAC_CODE)


def code_volts(code: int) -> float:
    """The voltage of a DAC code, as pytrelk reports it (a 32-bit float widened)."""
    return float(_F32(code * DAC_LSB_V))


def _f32_landing_on(count: int, quotient: Callable[[np.float32], int], scale: float, limit: np.float32) -> float:
    """A 32-bit float x, at most `limit`, whose truncated quotient is exactly `count`.

    Starts from the middle of the count's interval, where rounding the value to 32 bits can move
    it by far less than half a unit either way, and walks a few representable steps if it must.
    """
    x = min(_F32((count + 0.5) * scale), limit)
    for _ in range(64):
        got = quotient(x)
        if got == count:
            return float(x)
        x = np.nextafter(x, _F32(math.inf) if got < count else _F32(-math.inf))
    raise ArithmeticError(f"no 32-bit value gives the count {count}")  # unreachable for the ranges used here


def volts_for_code(code: int) -> float:
    """The value to pass to pytrelk so that the board receives this DAC code."""
    return _f32_landing_on(code, lambda x: int(float(x) / DAC_LSB_V), DAC_LSB_V, _MAX_VOLTS_F32)


def volts_to_send(value: object, what: str = "voltage") -> float:
    """Checks a voltage and gives the value that makes pytrelk send its nearest DAC code."""
    return volts_for_code(dac_code(check_volts(value, what)))


def duration_ms(value: object, what: str = "duration") -> int:
    """A duration in seconds as whole milliseconds (nearest), 0 to 65.535 s."""
    seconds = _number(value, what, "seconds")
    ms = round(seconds * 1000.0) if math.isfinite(seconds) else -1
    if not 0 <= ms <= MAX_DURATION_MS or seconds < 0:
        raise ValueError(f"{what} {shown(seconds)} s is out of range: give 0 to {MAX_DURATION_MS / 1000:g} s")
    return int(ms)


def seconds_for_ms(ms: int) -> float:
    """The value to pass to pytrelk so that the board receives exactly `ms` milliseconds.

    Every duration the lab layer hands to pytrelk goes through here: pytrelk truncates its
    single-precision quotient, which would make 1.0 s ask for 999 ms."""
    return _f32_landing_on(ms, lambda x: int(x / _MS_F32), 0.001, _MAX_DURATION_F32)


def interval_us(value: object, minimum_us: int, what: str = "interval") -> int:
    """A sample interval in seconds as whole microseconds (nearest), from `minimum_us` to 65535."""
    seconds = _number(value, what, "seconds")
    us = round(seconds * 1e6) if math.isfinite(seconds) else -1
    if not minimum_us <= us <= MAX_INTERVAL_US or seconds < 0:
        raise ValueError(f"{what} {shown(seconds)} s is out of range: give {minimum_us * 1e-6:g} to "
                         f"{MAX_INTERVAL_US * 1e-6:g} s")
    return int(us)


def seconds_for_us(us: int) -> float:
    """The value to pass to pytrelk so that the board receives exactly `us` microseconds."""
    return _f32_landing_on(us, lambda x: int(x / _US_F32), 1e-6, _MAX_INTERVAL_F32)


def check_intensity(value: object) -> int:
    """An LED intensity, a whole number from 0 to 255."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"LED intensity {value!r} is not a whole number: give 0 to {MAX_LED_INTENSITY}")
    if not 0 <= int(value) <= MAX_LED_INTENSITY:
        raise ValueError(f"LED intensity {value} is out of range: give 0 to {MAX_LED_INTENSITY}")
    return int(value)


def max_current(channel: AdcChannel) -> float:
    """Full scale of a current input in amperes (the high range of a switchable input)."""
    return float(pytrelk.Trelk().get_max_current(channel))


def check_amps(value: object, channel: AdcChannel) -> float:
    """A current from 0 to the input's full scale, as a float."""
    amps = _number(value, "current", "amperes")
    top = max_current(channel)
    if not 0.0 <= amps <= top:
        raise ValueError(f"current {shown(amps)} A is out of range for {channel.name}: give 0 to {top:g} A")
    return amps
