"""The record of what a board object has set on the board, as plain JSON-ready values: one place
for its names and units, whether a recording is made from a trelk.Board or from a pytrelk.Trelk."""
from __future__ import annotations

import datetime
from typing import Any, Collection, Optional, TypedDict

import pytrelk

from .conversions import CURRENT_INPUTS, VOLTAGE_INPUTS, dac_code


class SetValues(TypedDict):
    """What the object has set, from its own record (no board traffic). Outputs never set, or set
    back by a reset, read 0."""

    voltages_V: dict[str, float]
    currents_A: dict[str, float]
    led_intensity: int
    bit_depth: int
    voltage_waveform_V: list[float]


def set_values(trelk: pytrelk.Trelk) -> SetValues:
    """What `trelk` has set on its board, from its own record."""
    return {
        "voltages_V": {name: float(trelk.get_set_voltage(channel))
                       for name, channel in pytrelk.DacChannel.__members__.items()},
        "currents_A": {name: float(trelk.get_set_current(pytrelk.AdcChannel.__members__[name]))
                       for name in CURRENT_INPUTS},
        "led_intensity": int(trelk.get_led_intensity()),
        "bit_depth": int(trelk.get_bit_depth()),
        "voltage_waveform_V": [float(v) for v in trelk.get_voltage_waveform()],
    }


# What a board object holds before anything is set: a value still at its default may never have
# been set, and is unknown unless the session says it set it.
_DEFAULTS = {"voltage": 0.0, "current": 0.0, "led_intensity": 0, "bit_depth": 12}


class KnownValues(TypedDict):
    """The outputs as this session knows them: each value it set (or that a reset in it set
    back), and None (JSON null) for each it never set, whose value on the board is unknown."""

    voltages_V: dict[str, Optional[float]]
    currents_A: dict[str, Optional[float]]
    led_intensity: Optional[int]
    bit_depth: Optional[int]
    voltage_waveform_V: Optional[list[float]]
    dac_codes: dict[str, Optional[int]]


def known_values(trelk: pytrelk.Trelk, known: Collection[str] = ()) -> KnownValues:
    """What `trelk` is known to have set: the names in ``known`` ("voltages_V.AIN0",
    "currents_A.GO0_P", "led_intensity", "bit_depth", "voltage_waveform_V"; a Board keeps them),
    and any value its record holds other than the one it starts with (only a set changes it).
    A value still at its start and not in ``known`` is None."""
    values = set_values(trelk)

    def keep(key: str, value: Any, default: Any) -> Any:
        return value if key in known or value != default else None

    voltages = {name: keep(f"voltages_V.{name}", v, _DEFAULTS["voltage"]) for name, v in values["voltages_V"].items()}
    return {
        "voltages_V": voltages,
        "currents_A": {name: keep(f"currents_A.{name}", v, _DEFAULTS["current"])
                       for name, v in values["currents_A"].items()},
        "led_intensity": keep("led_intensity", values["led_intensity"], _DEFAULTS["led_intensity"]),
        "bit_depth": keep("bit_depth", values["bit_depth"], _DEFAULTS["bit_depth"]),
        "voltage_waveform_V": keep("voltage_waveform_V", values["voltage_waveform_V"], []),
        "dac_codes": {name: None if v is None else dac_code(v) for name, v in voltages.items()},
    }


def every_output() -> list[str]:
    """The names a reset makes known: every voltage, current, the LED and the bit depth."""
    return ([f"voltages_V.{name}" for name in pytrelk.DacChannel.__members__]
            + [f"currents_A.{name}" for name in CURRENT_INPUTS] + ["led_intensity", "bit_depth"])


class Snapshot(TypedDict):
    """Every input read once, at the start of a recording."""

    utc: str
    voltages_V: dict[str, float]
    currents_A: dict[str, float]


def snapshot(trelk: pytrelk.Trelk) -> Snapshot:
    """Reads every voltage and current input once (a round trip each)."""
    utc = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")
    return {
        "utc": utc,
        "voltages_V": {name: float(trelk.read_voltage(pytrelk.AdcChannel.__members__[name]))
                       for name in VOLTAGE_INPUTS},
        "currents_A": {name: float(trelk.read_current(pytrelk.AdcChannel.__members__[name]))
                       for name in CURRENT_INPUTS},
    }


class BoardSettings(SetValues):
    """Board.settings(): the values set (SetValues), which board it is, the DAC code of each
    voltage and the chip input events sent."""

    device: str
    firmware_version: list[int]
    serial_number: int
    dac_codes: dict[str, int]
    chip_events: list[int]
