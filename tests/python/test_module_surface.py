"""What a script sees of pytrelk without a board: names, order, values, docstrings, signatures,
conversions and the errors raised before anything reaches a device; and what hostile use of both
modules meets (objects never initialised, pickling, paths that are not text)."""
import fcntl
import importlib
import importlib.metadata
import math
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest

import pytrelk
from pytrelk import AdcChannel, BitDepth, DacChannel, ResetType, TeensyStatus, Trelk, Vorix


def public(names):
    return [n for n in names if not n.startswith("_")]


# ---- module frame

def test_module_holds_exactly_its_contents_in_registration_order():
    assert public(pytrelk.__dict__) == [
        "get_version", "Vorix", "CurrentRange", "ResetType", "DacChannel", "AdcChannel", "BitDepth",
        "TeensyStatus", "VorixInputEvent", "VorixOutputEvent", "Trelk"]
    assert pytrelk.__doc__ == "Interface to VORIX class-chip via Teensy based TRELK."


def test_get_version_is_the_one_in_VERSION_and_the_package_metadata():
    version = pytrelk.get_version()
    assert len(version) == 3 and all(type(part) is int for part in version)
    text = ".".join(map(str, version))
    assert text == importlib.metadata.version("pytrelk")
    assert text == (pathlib.Path(__file__).resolve().parents[2] / "VERSION").read_text().strip()
    assert pytrelk.get_version.__doc__ == "get_version() -> tuple[int, int, int]\n"


@pytest.mark.parametrize("cls", [
    Trelk, Vorix, pytrelk.VorixInputEvent, pytrelk.VorixOutputEvent, pytrelk.CurrentRange, ResetType,
    DacChannel, AdcChannel, BitDepth, TeensyStatus, Vorix.BiasAddress, Vorix.BiasGenMasterCurrent,
    Vorix.BiasType, Vorix.SynapseSelect, Vorix.CurrentOutputSelect, Vorix.VoltageOutputSelect,
    Vorix.VoltageInputSelect])
def test_classes_and_enumerations_have_no_docstring(cls):
    assert cls.__doc__ is None


# ---- Trelk: members, signatures and docstrings

T = "self: pytrelk.Trelk"
METHODS = {
    "open": (f"{T}, arg0: str) -> None",
             "Open communication with the Teensy on the TRELK board via the named device, on Linux typically "
             "/dev/ttyACM0.\nCalling open twice is a no-op if the same device is requested, and an error if a "
             "different device is requested.\nErrors in open() are reported by throwing a RuntimeError."),
    "get_device_name": (f"{T}) -> str", "Return the name of the device that was opened."),
    "reset": (f"{T}, arg0: pytrelk.ResetType) -> pytrelk.TeensyStatus",
              "Resets the (Teensy,) VORIX chip, DACs and current sensors (and blinks the LEDs).\nIf "
              "ResetType.Soft is specified, the Teensy is not reset. If ResetType.Hard is specified, the Teensy "
              "is reset. This takes several seconds to execute.\nReturns a TeensyStatus which can be Success, "
              "HardResetFailed, or, on v0.3 boards, HardResetNotSupported."),
    "get_firmware_version": (f"{T}) -> tuple[int, int, int]",
                             "Return a three-element tuple comprising major, minor, and patch version of the "
                             "Teensy firmware, or (-1, -1, -1) if the version cannot be ascertained.\n"),
    "set_voltage": (f"{T}, arg0: pytrelk.DacChannel, arg1: float) -> float",
                    "Set the voltage, given in Volts, on the given DacChannel. The maximum is given by "
                    "max_settable_voltage_V.\nReturns the voltage, in Volts, that was set."),
    "get_set_voltage": (f"{T}, arg0: pytrelk.DacChannel) -> float",
                        "Returns what was written using set_voltage(). Does not read from the board."),
    "set_voltage_waveform": (f"{T}, arg0: list[float]) -> None",
                             "Sets the waveform to apply in request_readings() and acquire_transient_response() "
                             "by specifying a list of voltages, given in Volts."),
    "get_voltage_waveform": (f"{T}) -> list[float]",
                             "Returns the waveform written using set_voltage_waveform(). Does not read from the "
                             "board."),
    "get_max_current": (f"{T}, arg0: pytrelk.AdcChannel) -> float",
                        "Returns the maximum current, in Amps, that can be set for the given AdcChannel."),
    "set_current": (f"{T}, arg0: pytrelk.AdcChannel, arg1: pytrelk.DacChannel, arg2: float) -> float",
                    "Set the current, given in Amps, on the given AdcChannel.\nThe valid range depends on the "
                    "channel, and for GO23, GO22, GO21_N and GO20_N on the state of the switches. Even within this "
                    "range, it may not be possible to set the requested current, in which case a RuntimeError "
                    "exception will be thrown. Callers should be prepared to catch such exceptions.\nReturns the "
                    "current, in Amps, that was set."),
    "get_set_current": (f"{T}, arg0: pytrelk.AdcChannel) -> float",
                        "Returns what was written using set_current(). Does not read from the board."),
    "set_led_intensity": (f"{T}, arg0: int) -> None",
                          "Set the intensity of the stimulus LED to a value in the range 0 to 255."),
    "get_led_intensity": (f"{T}) -> int",
                          "Returns what was set using set_led_intensity(). Does not read from the board."),
    "set_bit_depth": (f"{T}, arg0: pytrelk.BitDepth) -> None",
                      "Set number of bits used for ADC conversions.\nCan be BitDepth.BitDepth10 or "
                      "BitDepth.BitDepth12 (default)."),
    "get_bit_depth": (f"{T}) -> pytrelk.BitDepth",
                      "Returns the value set by set_bit_depth(). Does not read from the board."),
    "read_voltage": (f"{T}, arg0: pytrelk.AdcChannel) -> float",
                     "Read one particular voltage AdcChannel. The return value is in Volts."),
    "read_current": (f"{T}, arg0: pytrelk.AdcChannel) -> float",
                     "Read one particular current AdcChannel. The return value is in Amps."),
    "acquire_waveform": (f"{T}, arg0: pytrelk.DacChannel, arg1: pytrelk.AdcChannel, arg2: float) -> list[float]",
                         "Acquires a number of samples from the specified AdcChannel.\nApplies the values set "
                         "using set_voltage_waveform() to the DacChannel given by the first argument and records "
                         "samples from the AdcChannel given by the second argument at intervals given in seconds "
                         "by the third argument.\nThe results returned are in Volts or Amps, depending on the "
                         "AdcChannel chosen."),
    "acquire_transient_response": (
        f"{T}, arg0: pytrelk.DacChannel, arg1: pytrelk.AdcChannel, arg2: float, arg3: float) -> list[float]",
        "Acquires a number of samples from the specified AdcChannel after applying a voltage step.\nApplies the "
        "values set using set_voltage_waveform() to the DacChannel given by the first argument and records samples "
        "from the AdcChannel given by the second argument at intervals given in seconds by the third argument.\n"
        "The first sample comes from before the voltage given by the fourth argument is applied; subsequent "
        "samples from subsequent time intervals.\nThe results returned are in Volts or Amps, depending on the "
        "AdcChannel chosen."),
    "send_vorix_events": (f"{T}, arg0: list[pytrelk.VorixInputEvent]) -> None",
                          "Send a list of VorixInputEvent prepared by one of the Vorix.generate_*_event() "
                          "functions to the VORIX chip."),
    "request_events": (f"{T}, arg0: float) -> None",
                       "Enable events to be read using read_events().\nEvents are received for the duration "
                       "specified in seconds by the argument."),
    "read_c2f_output": (f"{T}, arg0: float) -> Annotated[list[int], FixedSize(16)]",
                        "Read all of the C2F values over a duration specified in seconds by the argument."),
    "read_events": (f"{T}) -> list[pytrelk.VorixOutputEvent]",
                    "Return VorixOutputEvents read from a queue which is filled in the background once "
                    "request_events() has been called.\nThe timestamps in VorixOutputEvents are in units of "
                    "1.024 milliseconds."),
    "get_teensy_sn": (f"{T}) -> int", "Return the Teensy's serial number."),
}
CONSTANTS = {
    "teensy_ref_voltage_V": 3.312999963760376,
    "max_settable_voltage_V": 1.7999999523162842,
    "min_acquire_waveform_interval_12bit_s": 9.8e-5,
    "min_acquire_waveform_interval_10bit_s": 8.2e-5,
    "min_acquire_transient_response_interval_12bit_s": 2.2e-5,
    "min_acquire_transient_response_interval_10bit_s": 6e-6,
}


def test_trelk_members_in_registration_order():
    assert public(Trelk.__dict__) == list(CONSTANTS) + ["debug"] + list(METHODS)


@pytest.mark.parametrize("name", METHODS)
def test_method_signature_and_docstring(name):
    signature, doc = METHODS[name]
    assert getattr(Trelk, name).__doc__ == f"{name}({signature}\n\n{doc}\n"


def test_constructor_and_debug_carry_no_docstring_of_their_own():
    assert Trelk.__init__.__doc__ == "__init__(self: pytrelk.Trelk) -> None\n"
    assert not Trelk.__dict__["debug"].__doc__


@pytest.mark.parametrize("name, value", CONSTANTS.items())
def test_class_constants_are_32_bit_floats_and_read_only(name, value):
    # The 32-bit value widened: equal to the float32 nearest the decimal value, not to the decimal itself.
    assert getattr(Trelk, name) == float(np.float32(value))
    assert getattr(Trelk(), name) == getattr(Trelk, name)
    with pytest.raises(AttributeError):
        setattr(Trelk, name, 1.0)
    with pytest.raises(AttributeError):
        setattr(Trelk(), name, 1.0)
    assert getattr(Trelk, name) == float(np.float32(value))


def test_new_trelk_has_no_device_and_default_record():
    t = Trelk()
    assert t.get_device_name() is None
    assert t.debug is False
    t.debug = True
    assert t.debug is True
    assert all(t.get_set_voltage(ch) == 0.0 for ch in DacChannel.__members__.values())
    assert t.get_voltage_waveform() == []
    assert t.get_led_intensity() == 0
    assert t.get_bit_depth() == BitDepth.BitDepth12
    # Each call builds a new list.
    assert t.get_voltage_waveform() is not t.get_voltage_waveform()


def test_several_trelk_objects_are_independent():
    a, b = Trelk(), Trelk()
    a.debug = True
    assert b.debug is False


# ---- board enumerations

DAC_NAMES = ["AIN%d" % i for i in range(16)] + [
    "GO23", "GO22", "GO5", "GO3", "GO2", "GO4", "GO1", "GO0", "DAC1", "DAC2", "DAC3", "DAC4", "PLUG", "GO21",
    "GO20", "TP"]
ADC_NAMES = ["AOUT%d" % i for i in range(16)] + [
    "GO0_P", "GO0_N", "GO2_P", "GO2_N", "GO23", "GO22", "GO5", "GO3", "NCVDD1", "PLUG", "NCVDD3", "NCVDD2",
    "NCVDD5", "NCVDD4", "GO21_N", "GO20_N"]
ENUMS = {
    pytrelk.CurrentRange: [("High", 0), ("Low", 4096)],
    ResetType: [("Soft", 0), ("Hard", 1)],
    DacChannel: list(zip(DAC_NAMES, range(32))),
    AdcChannel: list(zip(ADC_NAMES, range(32))),
    BitDepth: [("BitDepth10", 10), ("BitDepth12", 12)],
    TeensyStatus: list(zip(["Success", "HardResetFailed", "IncorrectCurrentSwitchRange", "CurrentCannotBeSet",
                            "CurrentOutsideSearchRange", "UnknownCommand", "AerHandshakeFailed",
                            "HardResetImminent", "HardResetNotSupported", "InvalidBitDepth"], range(10))),
    Vorix.BiasGenMasterCurrent: [("I60pA", 0), ("I460pA", 512), ("I3_8nA", 1024), ("I30nA", 1536),
                                 ("I240nA", 2048)],
    Vorix.BiasType: [("P", 0), ("N", 1)],
    Vorix.SynapseSelect: [("NoneSelected", 0), ("LDS", 8), ("DPI", 4), ("DDI", 12)],
    Vorix.CurrentOutputSelect: [("SelectLine%d" % i, i * 8192) for i in range(7)],
    Vorix.VoltageOutputSelect: [("NoneSelected", 0), ("SelectLine0", 4096), ("SelectLine1", 2048),
                                ("SelectLine2", 6144)],
    Vorix.VoltageInputSelect: [("NoneSelected", 0), ("SelectLine0", 512), ("SelectLine1", 1024),
                               ("SelectLine2", 1536)],
}


@pytest.mark.parametrize("enum", ENUMS, ids=lambda e: e.__qualname__)
def test_enumeration_members_values_and_order(enum):
    assert [(name, member.value) for name, member in enum.__members__.items()] == ENUMS[enum]
    for name, value in ENUMS[enum]:
        member = getattr(enum, name)
        assert member.name == name and int(member) == value
        assert enum(value) == member and hash(enum(value)) == hash(member)


def test_bias_addresses_run_0_to_57_and_95_to_127():
    members = Vorix.BiasAddress.__members__
    assert [m.value for m in members.values()] == list(range(58)) + list(range(95, 128))
    assert Vorix.BiasAddress.BUFFER.value == 0
    assert Vorix.BiasAddress.HHN_VPUTHRES_N.value == 57
    assert Vorix.BiasAddress.SFP_VB_N.value == 95
    assert Vorix.BiasAddress.WTA_VGAIN_P.value == 127


def test_enumerations_compare_only_within_their_own_type():
    assert DacChannel.GO23.value == 16 and AdcChannel.GO23.value == 20
    assert DacChannel.GO23 != AdcChannel.GO23
    assert DacChannel.PLUG != AdcChannel.PLUG
    assert DacChannel(31) == DacChannel.TP
    assert DacChannel.AIN0 != 0 and not (DacChannel.AIN0 == 0)
    assert Vorix.VoltageOutputSelect.SelectLine1 != Vorix.VoltageInputSelect.SelectLine1
    assert {DacChannel.AIN5: "x"}[DacChannel(5)] == "x"


def test_enumerations_are_not_arithmetic_and_members_are_not_exported():
    with pytest.raises(TypeError):
        DacChannel.AIN0 + 1
    with pytest.raises(TypeError):
        DacChannel.AIN0 | DacChannel.AIN1
    for absent in ("AIN0", "GO23", "Soft", "Success", "BiasAddress", "BUFFER", "NoneSelected"):
        assert not hasattr(pytrelk, absent)
    for absent in ("BUFFER", "NoneSelected", "SelectLine0", "P", "N"):
        assert not hasattr(Vorix, absent)


# ---- chip event classes

FLAGS = [("SRE_VEN_VSI", 1), ("WTA_VHEN_SI", 2), ("ACN_ADPEN_ASI", 16), ("ACN_DCEN_ASBI", 32),
         ("ATN_DCEN_ASBI", 64), ("ATN_ADPEN_ASI", 128), ("ASN_DCEN_ASBI", 256)]


def test_vorix_is_a_scope_without_constructor():
    with pytest.raises(TypeError):
        Vorix()
    assert public(Vorix.__dict__) == [name for name, _ in FLAGS] + [
        "BiasAddress", "BiasGenMasterCurrent", "BiasType", "SynapseSelect", "CurrentOutputSelect",
        "VoltageOutputSelect", "VoltageInputSelect",
        "generate_biasgen_event", "generate_aerc_event", "generate_pulse_event"]


@pytest.mark.parametrize("name, value", FLAGS)
def test_vorix_flags_are_read_only_ints(name, value):
    assert getattr(Vorix, name) == value and type(getattr(Vorix, name)) is int
    with pytest.raises(AttributeError):
        setattr(Vorix, name, 0)
    assert getattr(Vorix, name) == value


V = Vorix
GENERATED = [
    (lambda: V.generate_pulse_event(), 0xC0000),
    (lambda: V.generate_aerc_event(V.CurrentOutputSelect.SelectLine0, V.VoltageOutputSelect.NoneSelected,
                                   V.VoltageInputSelect.NoneSelected, V.SynapseSelect.NoneSelected,
                                   V.SRE_VEN_VSI | V.ASN_DCEN_ASBI), 0x80101),
    (lambda: V.generate_aerc_event(V.CurrentOutputSelect.SelectLine6, V.VoltageOutputSelect.SelectLine2,
                                   V.VoltageInputSelect.SelectLine2, V.SynapseSelect.DDI, 0xFFFFFFFF), 0x8DFFF),
    # Bits 2-3 of the flag word belong to the synapse field and are masked away.
    (lambda: V.generate_aerc_event(V.CurrentOutputSelect.SelectLine0, V.VoltageOutputSelect.SelectLine0,
                                   V.VoltageInputSelect.NoneSelected, V.SynapseSelect.DPI, 12), 0x81004),
    (lambda: V.generate_biasgen_event(V.BiasAddress.WTA_VGAIN_P, V.BiasType.N, V.BiasGenMasterCurrent.I240nA, 255),
     522751),
    (lambda: V.generate_biasgen_event(V.BiasAddress.BUFFER, V.BiasType.P, V.BiasGenMasterCurrent.I60pA, 0), 0),
    (lambda: V.generate_biasgen_event(V.BiasAddress.AHN_VPW_N, V.BiasType.N, V.BiasGenMasterCurrent.I460pA, 100),
     0x12C9),
]


@pytest.mark.parametrize("make, word", GENERATED)
def test_generators_return_new_input_events(make, word):
    first, second = make(), make()
    assert type(first) is pytrelk.VorixInputEvent
    assert first.event == word and second.event == word
    assert first is not second


def test_generator_docstrings():
    vis = "pytrelk.Vorix.VoltageInputSelect"
    assert V.generate_biasgen_event.__doc__ == (
        "generate_biasgen_event(arg0: pytrelk.Vorix.BiasAddress, arg1: pytrelk.Vorix.BiasType, "
        "arg2: pytrelk.Vorix.BiasGenMasterCurrent, arg3: int) -> pytrelk.VorixInputEvent\n\n"
        "Generate a biasgen event suitable for passing to send_vorix_event().\n")
    assert V.generate_aerc_event.__doc__ == (
        "generate_aerc_event(arg0: pytrelk.Vorix.CurrentOutputSelect, arg1: pytrelk.Vorix.VoltageOutputSelect, "
        f"arg2: {vis}, arg3: pytrelk.Vorix.SynapseSelect, arg4: int) -> pytrelk.VorixInputEvent\n\n"
        "Generate an AER control event suitable for passing to send_vorix_event().\n")
    assert V.generate_pulse_event.__doc__ == (
        "generate_pulse_event() -> pytrelk.VorixInputEvent\n\n"
        "Generate a pulse event suitable for passing to send_vorix_event().\n")


def test_input_event_holds_its_word_and_has_identity_equality_only():
    e = pytrelk.VorixInputEvent(4294967295)
    assert e.event == 4294967295
    with pytest.raises(AttributeError):
        e.event = 1
    assert pytrelk.VorixInputEvent(7) != pytrelk.VorixInputEvent(7)
    assert e == e


def test_output_event_fields():
    e = pytrelk.VorixOutputEvent(5, 3)
    assert (e.timestamp, e.address) == (5, 3)
    assert e.as_tuple() == (5, 3)
    e.timestamp = 7
    assert e.as_tuple() == (7, 3)
    e.address = 4294967295
    assert e.as_tuple() == (7, 4294967295)
    assert pytrelk.VorixOutputEvent.as_tuple.__doc__ == "as_tuple(self: pytrelk.VorixOutputEvent) -> tuple[int, int]\n"


# ---- strict conversions

def biasgen(value):
    return V.generate_biasgen_event(V.BiasAddress.BUFFER, V.BiasType.P, V.BiasGenMasterCurrent.I60pA, value)


def aerc(flags):
    return V.generate_aerc_event(V.CurrentOutputSelect.SelectLine0, V.VoltageOutputSelect.NoneSelected,
                                 V.VoltageInputSelect.NoneSelected, V.SynapseSelect.NoneSelected, flags)


def set_timestamp(value):
    e = pytrelk.VorixOutputEvent(0, 0)
    e.timestamp = value
    return e.timestamp


UINT8 = [biasgen]
UINT32 = [lambda v: pytrelk.VorixInputEvent(v).event, lambda v: pytrelk.VorixOutputEvent(v, 0).timestamp,
          lambda v: pytrelk.VorixOutputEvent(0, v).address, set_timestamp, aerc]


@pytest.mark.parametrize("call", UINT8)
@pytest.mark.parametrize("value", [0, 1, 255])
def test_uint8_accepts(call, value):
    call(value)


@pytest.mark.parametrize("call", UINT8)
@pytest.mark.parametrize("value", [256, -1, 1.0, 0.0, "1", None, math.nan])
def test_uint8_refuses(call, value):
    with pytest.raises(TypeError):
        call(value)


@pytest.mark.parametrize("call", UINT32[:4])
@pytest.mark.parametrize("value", [0, 1, 8191, 4294967295])
def test_uint32_accepts_and_keeps_the_value(call, value):
    assert call(value) == value


@pytest.mark.parametrize("call", UINT32)
@pytest.mark.parametrize("value", [-1, 4294967296, 2**64, 1.0, 1.5, "1", None])
def test_uint32_refuses(call, value):
    with pytest.raises(TypeError):
        call(value)


def test_aerc_flags_take_the_whole_unsigned_32_bit_range():
    assert aerc(0).event == 0x80000
    assert aerc(4294967295).event == 0x801F3


@pytest.mark.parametrize("call", [
    lambda: Trelk().get_set_voltage(0),
    lambda: Trelk().get_set_voltage(AdcChannel.AOUT0),
    lambda: Trelk().get_max_current(DacChannel.GO23),
    lambda: Trelk().get_max_current(20),
    lambda: Trelk().set_voltage(0, 1.0),
    lambda: Trelk().reset(0),
    lambda: Trelk().set_bit_depth(12),
    lambda: V.generate_biasgen_event(127, V.BiasType.N, V.BiasGenMasterCurrent.I240nA, 1),
    lambda: V.generate_aerc_event(V.CurrentOutputSelect.SelectLine0, V.VoltageInputSelect.NoneSelected,
                                  V.VoltageInputSelect.NoneSelected, V.SynapseSelect.NoneSelected, 0),
], ids=["int-for-dac", "adc-for-dac", "dac-for-adc", "int-for-adc", "set_voltage-int", "reset-int",
        "bitdepth-int", "biasaddress-int", "wrong-vorix-enum"])
def test_enumeration_parameters_refuse_anything_but_their_members(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [
    lambda t: t.set_voltage_waveform("1.0"),
    lambda t: t.set_voltage_waveform(b"\x01"),
    lambda t: t.set_voltage_waveform([1.0, "a"]),
    lambda t: t.set_voltage_waveform(1.0),
    lambda t: t.send_vorix_events([786432]),
    lambda t: t.send_vorix_events(V.generate_pulse_event()),
    lambda t: t.send_vorix_events([V.generate_pulse_event(), None]),
    lambda t: t.open(1),
    lambda t: t.open(None),
    lambda t: t.request_events("1"),
    lambda t: t.set_led_intensity(256),
    lambda t: t.set_led_intensity(-1),
    lambda t: t.set_voltage(DacChannel.AIN0),
    lambda t: t.get_led_intensity(1),
])
def test_list_text_and_count_mismatches_are_type_errors(call):
    t = Trelk()
    with pytest.raises(TypeError):
        call(t)
    assert t.get_device_name() is None and t.get_voltage_waveform() == [] and t.get_led_intensity() == 0


@pytest.mark.parametrize("call", [
    lambda: Trelk().get_set_voltage(arg0=DacChannel.AIN0),
    lambda: Trelk().open(arg0="/dev/null"),
    lambda: Trelk().set_voltage(DacChannel.AIN0, arg1=1.0),
    lambda: Trelk().get_max_current(channel=AdcChannel.GO23),
    lambda: pytrelk.VorixInputEvent(arg0=1),
    lambda: pytrelk.VorixInputEvent(event=1),
    lambda: pytrelk.VorixOutputEvent(timestamp=1, address=2),
    lambda: V.generate_biasgen_event(V.BiasAddress.BUFFER, V.BiasType.P, V.BiasGenMasterCurrent.I60pA, arg3=1),
    lambda: pytrelk.get_version(x=1),
    lambda: Trelk(debug=True),
])
def test_keyword_arguments_are_refused(call):
    with pytest.raises(TypeError):
        call()


# ---- errors of board operations that need no board

@pytest.mark.parametrize("call, message", [
    (lambda t: t.get_max_current(AdcChannel.AOUT0), "attempting to get the maximum current for a voltage channel."),
    (lambda t: t.get_set_voltage(DacChannel(32)), "DAC channel out of range."),
    (lambda t: t.get_set_current(AdcChannel(-1)), "ADC channel out of range."),
    (lambda t: t.set_voltage(DacChannel.AIN0, 1.81),
     "attempting to set a voltage that is either negative or greater than the maximum settable voltage."),
    (lambda t: t.set_voltage_waveform([0.5] * 512),
     "attempting to set a waveform with more than the maximum possible number of points."),
    (lambda t: t.send_vorix_events([V.generate_pulse_event()] * 256),
     "attempting to send more than the maximum number of events."),
    (lambda t: t.reset(ResetType(2)), "unknown reset type."),
])
def test_invalid_arguments_arrive_as_value_error_with_the_message(call, message):
    with pytest.raises(ValueError) as err:
        call(Trelk())
    assert str(err.value) == message


def test_max_current_needs_no_board():
    t = Trelk()
    assert t.get_max_current(AdcChannel.GO0_P) == pytest.approx(3.2991942e-05, rel=1e-7)
    assert t.get_max_current(AdcChannel.GO23) == pytest.approx(9.9975587e-05, rel=1e-7)
    assert t.get_max_current(AdcChannel.GO5) == pytest.approx(3.2991943e-06, rel=1e-7)


def test_failed_open_is_a_runtime_error_and_leaves_no_device(tmp_path):
    t = Trelk()
    missing = str(tmp_path / "ttyMISSING")
    with pytest.raises(RuntimeError) as err:
        t.open(missing)
    assert missing in str(err.value) and "No such file or directory" in str(err.value)
    assert t.get_device_name() is None


def test_commands_before_open_fail_with_runtime_error():
    with pytest.raises(RuntimeError):
        Trelk().get_teensy_sn()


# ---- hostile use: objects whose __init__ never ran, pickling and copying

def classes_of(module):
    """Every class a module binds, nested ones included (Vorix's enumerations)."""
    found = []

    def visit(scope, prefix):
        for name, value in vars(scope).items():
            if isinstance(value, type) and value.__module__ == module.__name__ and not name.startswith("_"):
                found.append(prefix + name)
                visit(value, prefix + name + ".")

    visit(module, "")
    return found


import pytrelk_virtual  # noqa: E402  (beside pytrelk: both modules answer to the same rules)

ALL_CLASSES = [("pytrelk", q) for q in classes_of(pytrelk)] + [
    ("pytrelk_virtual", q) for q in classes_of(pytrelk_virtual)]

# Run in a child: before the fix these calls killed the interpreter. It calls every member of
# the class on an instance made by __new__ alone, with arguments of the right kinds taken from
# the signature, and prints one line per member as it goes.
UNINITIALISED_CHILD = r"""
import importlib, re, sys
module = importlib.import_module(sys.argv[1])
cls = module
for part in sys.argv[2].split("."):
    cls = getattr(cls, part)
obj = cls.__new__(cls)

def resolve(text):
    scope = None
    for part in text.split("."):
        scope = importlib.import_module(part) if scope is None else getattr(scope, part)
    return scope

def sample(kind):
    kind = kind.split("=")[0].strip()
    if kind in ("float",): return 0.5
    if kind in ("int",): return 1
    if kind == "bool": return True
    if kind == "str": return "/nonexistent/tty"
    if kind == "bytes": return b""
    if kind == "object": return obj
    if kind.startswith(("list[", "Annotated[list")): return []
    if kind.startswith("Optional["): return None
    target = resolve(kind)
    if hasattr(target, "__members__"): return next(iter(target.__members__.values()))
    raise AssertionError("no sample for " + kind)

def arguments(function):
    first = (function.__doc__ or "").split("\n")[0]
    match = re.match(r"\w+\((.*)\) ->", first)
    assert match, "no signature: " + first
    params = [p.strip() for p in re.split(r",\s*(?![^\[]*\])", match.group(1)) if p.strip()]
    return [sample(p.split(":", 1)[1]) for p in params[1:] if not p.startswith("*")]

# Members that make an object rather than use one, and pybind11's own cross-module hook.
EXEMPT = {"__init__", "__new__", "__setstate__", "_pybind11_conduit_v1_"}
for name, member in vars(cls).items():
    kind = type(member).__name__
    if name in EXEMPT or kind not in ("instancemethod", "property", "field_property",
                                      "pybind11_static_property", "staticmethod"):
        continue
    static = kind in ("pybind11_static_property", "staticmethod")
    uses = [("get", lambda: getattr(obj, name))] if kind != "instancemethod" else [
        ("call", lambda: getattr(obj, name)(*arguments(member)))]
    if kind in ("property", "field_property") and member.fset is not None:
        uses.append(("set", lambda: setattr(obj, name, sample(
            re.match(r"\w*\(\w+: [\w.]+, \w+: ([\w.\[\]]+)\)", member.fset.__doc__).group(1)))))
    if kind == "staticmethod":
        uses = [("static", lambda: None)]
    for use, action in uses:
        print(name, use, "static" if static else "instance", end=" ", flush=True)
        try:
            action()
            print("ok", flush=True)
        except Exception as error:
            print(type(error).__name__, "never initialised" in str(error), flush=True)
print("done", flush=True)
"""


@pytest.mark.parametrize("module, qualname", ALL_CLASSES, ids=[f"{m}.{q}" for m, q in ALL_CLASSES])
def test_members_refuse_an_object_whose_init_never_ran(module, qualname):
    child = subprocess.run([sys.executable, "-c", UNINITIALISED_CHILD, module, qualname],
                           capture_output=True, text=True, timeout=120)
    lines = child.stdout.splitlines()
    assert child.returncode == 0 and lines and lines[-1] == "done", (
        f"died (exit {child.returncode}) at: {lines[-1] if lines else 'start'}\n{child.stderr[-2000:]}")
    seen = set()
    for line in lines[:-1]:
        name, use, where, *outcome = line.split()
        seen.add(name)
        if where == "static":
            assert outcome == ["ok"], line      # needs no object, so works
        else:
            assert outcome == ["TypeError", "True"], line
    cls = importlib.import_module(module)
    for part in qualname.split("."):
        cls = getattr(cls, part)
    # Every public member was tried, apart from nested classes and enumeration members.
    untried = {n for n, v in vars(cls).items() if not isinstance(v, (type, cls))} - seen
    assert not set(public(untried)), untried
    assert {"__reduce_ex__", "__reduce__"} <= seen


# Enumeration members come back as themselves; everything else (and anything never initialised)
# is refused with TypeError. Run in a child: before the fix,
# protocols 0 and 1 aborted the interpreter.
PICKLE_CHILD = r"""
import copy, importlib, pickle, sys
import pytrelk, pytrelk_virtual
kind, module, qualname = sys.argv[1:4]
cls = importlib.import_module(module)
for part in qualname.split("."):
    cls = getattr(cls, part)
board = None
if kind == "uninitialised":
    samples = [cls.__new__(cls)]
elif hasattr(cls, "__members__"):
    samples = list(cls.__members__.values())
elif cls is pytrelk.VorixInputEvent:
    samples = [cls(0), cls(4294967295)]
elif cls is pytrelk.VorixOutputEvent:
    samples = [cls(0, 0), cls(8191, 7), cls(4294967295, 4294967295)]
elif cls is pytrelk.Trelk:
    samples = [cls()]
elif cls is pytrelk.Vorix:
    samples = []
else:
    board = pytrelk_virtual.VirtualBoard(publish=False)
    samples = [board] if cls is pytrelk_virtual.VirtualBoard else [board.counters()]

def same(a, b):
    return a is b

ways = [("copy", copy.copy), ("deepcopy", copy.deepcopy), ("reduce", lambda x: x.__reduce__())]
ways += [(f"pickle{p}", lambda x, p=p: pickle.loads(pickle.dumps(x, p))) for p in range(6)]
ways += [(f"reduce_ex{p}", lambda x, p=p: x.__reduce_ex__(p)) for p in range(6)]
for sample in samples:
    for name, way in ways:
        print(name, end=" ", flush=True)
        try:
            result = way(sample)
            ok = isinstance(result, tuple) if name.startswith("reduce") else same(sample, result)
            print("same" if ok else "DIFFERENT", flush=True)
        except Exception as error:
            print(type(error).__name__, flush=True)
if board is not None:
    board.close()
print("done", flush=True)
"""

@pytest.mark.parametrize("kind", ["made", "uninitialised"])
@pytest.mark.parametrize("module, qualname", ALL_CLASSES, ids=[f"{m}.{q}" for m, q in ALL_CLASSES])
def test_pickling_and_copying_round_trip_or_raise_type_error(module, qualname, kind):
    child = subprocess.run([sys.executable, "-c", PICKLE_CHILD, kind, module, qualname],
                           capture_output=True, text=True, timeout=120)
    lines = child.stdout.splitlines()
    assert child.returncode == 0 and lines and lines[-1] == "done", (
        f"died (exit {child.returncode}) at: {lines[-1] if lines else 'start'}\n{child.stderr[-2000:]}")
    cls = importlib.import_module(module)
    for part in qualname.split("."):
        cls = getattr(cls, part)
    picklable = kind == "made" and hasattr(cls, "__members__")
    outcomes = {line.split(" ", 1)[1] for line in lines[:-1]}
    assert outcomes <= ({"same"} if picklable else {"TypeError"}), lines
    if qualname != "Vorix" or kind == "uninitialised":
        assert len(lines) > 1


def test_a_pickled_enumeration_is_stored_by_name():
    text = pickle.dumps(Vorix.BiasAddress.WTA_VGAIN_P, 0)
    assert b"WTA_VGAIN_P" in text and b"BiasAddress" in text
    assert pickle.loads(text) is Vorix.BiasAddress.WTA_VGAIN_P
    # A value outside the members has no name to go by and is made again from its number.
    odd = DacChannel(40)
    assert pickle.loads(pickle.dumps(odd, 2)) == odd


# ---- device paths: bytes kept whole, names that are not text, messages that quote them

def device_is_free(path):
    """True when nobody holds the device's lock (a Trelk that opened it holds it)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


@pytest.mark.parametrize("form", [str, os.fsencode, lambda p: bytearray(os.fsencode(p))],
                         ids=["str", "bytes", "bytearray"])
def test_a_nul_in_the_path_is_refused_before_anything_is_opened(board, form):
    t = Trelk()
    with pytest.raises(ValueError) as err:
        t.open(form(board.path + "\0/dev/ttyACM0"))
    assert str(err.value) == f"device path '{board.path}\\x00/dev/ttyACM0' contains a NUL byte; pass the path without it"
    assert t.get_device_name() is None
    assert device_is_free(board.path)


def test_a_path_that_is_not_text_opens_the_file_it_names_and_comes_back_unchanged(board, tmp_path):
    # A name made of bytes that are not UTF-8, as os.listdir hands it over (surrogate escapes).
    raw = os.fsencode(tmp_path) + b"/tty\xff\xfe"
    os.symlink(board.path, raw)
    for given in (os.fsdecode(raw), raw):
        t = Trelk()
        t.open(given)
        assert t.get_device_name() == os.fsdecode(raw)
        assert t.get_firmware_version() == (1, 12, 5)
        del t


@pytest.mark.parametrize("path", [b"/nonexistent/tty\xff", "/nonexistent/tty\udcff"], ids=["bytes", "surrogates"])
def test_errors_about_a_path_that_is_not_text_keep_their_type(path):
    t = Trelk()
    with pytest.raises(RuntimeError) as err:
        t.open(path)
    assert "/nonexistent/tty\\xff" in str(err.value)
    assert "No such file or directory" in str(err.value)
    assert t.get_device_name() is None


def test_text_that_no_file_name_can_hold_is_a_value_error():
    with pytest.raises(ValueError, match="cannot be a file name"):
        Trelk().open("/dev/tty\ud800")


def test_virtual_board_paths_keep_their_bytes(tmp_path):
    with pytest.raises(ValueError, match="NUL"):
        pytrelk_virtual.VirtualBoard(link_path=str(tmp_path / "tty") + "\0x", publish=False)
    assert list(tmp_path.iterdir()) == []
    raw = os.fsencode(tmp_path) + b"/tty\xff"
    with pytrelk_virtual.VirtualBoard(link_path=raw, publish=False) as board:
        assert board.path == os.fsdecode(raw)
        assert os.path.islink(raw)
        t = Trelk()
        t.open(board.path)
        assert t.get_teensy_sn() == 0xC0FFEE
        del t
    assert not os.path.lexists(raw)
