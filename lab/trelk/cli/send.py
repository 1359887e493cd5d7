"""`trelk send pulse|bias|word`: send chip input events through the board."""
from __future__ import annotations

import argparse
from typing import Any, Callable

import pytrelk
from pytrelk import Vorix

from ._args import EXIT_OK, Parser, _arg
from ._common import command_group, leaf, open_board


def _member(kind: type, what: str) -> Callable[[str], Any]:
    names = list(getattr(kind, "__members__"))

    def convert(text: str) -> object:
        for name in names:
            if name.lower() == text.strip().lower():
                return getattr(kind, "__members__")[name]
        raise ValueError(f"unknown {what} {text!r}: use one of {', '.join(names)}")
    convert.__name__ = what
    return _arg(convert)


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise ValueError(f"count {text!r} is not a whole number") from None
    if not 1 <= value <= 100000:
        raise ValueError(f"count {value} is out of range: give 1 to 100000")
    return value


def _word(text: str) -> pytrelk.VorixInputEvent:
    body = text.strip()
    try:
        value = int(body, 0)
    except ValueError:
        raise ValueError(f"event word {text!r} is not a number (decimal or 0x hex)") from None
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError(f"event word {text} is out of range: give 0 to 0xFFFFFFFF")
    return pytrelk.VorixInputEvent(value)


def _send(args: argparse.Namespace, events: list[pytrelk.VorixInputEvent]) -> int:
    with open_board(args) as board:
        board.send_chip_events(events)
    print(len(events))
    return EXIT_OK


def cmd_pulse(args: argparse.Namespace) -> int:
    return _send(args, [Vorix.generate_pulse_event()] * args.count)


def cmd_bias(args: argparse.Namespace) -> int:
    return _send(args, [Vorix.generate_biasgen_event(args.address, args.type, args.master, args.value)])


def cmd_word(args: argparse.Namespace) -> int:
    return _send(args, list(args.words))


def _bias_value(text: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        raise ValueError(f"bias value {text!r} is not a whole number") from None
    if not 0 <= value <= 255:
        raise ValueError(f"bias value {value} is out of range: give 0 to 255")
    return value


def add(commands: "argparse._SubParsersAction[Parser]") -> None:
    group = command_group(commands, "send", "send chip input events: pulse, bias, word",
                          "Send chip input events through the board; prints how many were sent.")
    sub = leaf(group, "pulse", "send pulse events", cmd_pulse)
    sub.add_argument("--count", type=_arg(_count), default=1, metavar="N", help="how many (default 1)")
    sub = leaf(group, "bias", "set a bias generator of the chip", cmd_bias)
    sub.add_argument("address", type=_member(Vorix.BiasAddress, "bias address"), metavar="ADDRESS",
                     help="bias address, e.g. WTA_VGAIN_P")
    sub.add_argument("type", type=_member(Vorix.BiasType, "bias type"), metavar="TYPE", help="N or P")
    sub.add_argument("master", type=_member(Vorix.BiasGenMasterCurrent, "master current"), metavar="MASTER",
                     help="master current, e.g. I240nA")
    sub.add_argument("value", type=_arg(_bias_value), metavar="VALUE", help="fine value, 0 to 255")
    sub = leaf(group, "word", "send raw 32-bit chip event words", cmd_word)
    sub.add_argument("words", nargs="+", type=_arg(_word), metavar="WORD", help="event words, decimal or 0x hex")
