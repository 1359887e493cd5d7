"""The lab layer of pytrelk: what lab scripts and the shell use beyond the board module itself.

`pytrelk` stays the exact board interface; this package adds continuous event time, NumPy arrays,
recordings on disk, finding boards and the ``trelk`` command on top of it.

    import trelk
    with trelk.Board.open() as board:          # the one board attached (or device=, serial_number=)
        board.set_voltage(channel="AIN0", volts=1.0)
        print(board.read_voltage(channel="AOUT0"))

    for info in trelk.find_boards():           # USB boards and running virtual boards
        print(info.path, info.serial_number, info.state)
"""
from __future__ import annotations

from .board import Board
from .discovery import BoardInfo, find_boards
from .errors import BoardBusyError, BoardError

__all__: list[str] = ["Board", "BoardBusyError", "BoardError", "BoardInfo", "find_boards"]
