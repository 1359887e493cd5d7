"""The record of what a board object has set on the board, as plain JSON-ready values: one place
for its names and units, whether a recording is made from a trelk.Board or from a pytrelk.Trelk."""
from __future__ import annotations

from typing import TypedDict

import pytrelk

from .conversions import CURRENT_INPUTS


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
