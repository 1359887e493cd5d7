"""`trelk set voltage|current|led|bit-depth`: set an output of the board."""
from __future__ import annotations

import argparse

from .. import conversions as conv
from ._args import EXIT_OK, _arg, _float, intensity_arg, volts_arg
from ._args import Parser
from ._common import command_group, _number, leaf, open_board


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


def add(commands: "argparse._SubParsersAction[Parser]") -> None:
    group = command_group(commands, "set", "set an output: voltage, current, led, bit-depth",
                          "Set an output of the board.")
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
