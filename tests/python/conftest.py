"""Fixtures shared by the Python tests."""
import pytest

import pytrelk
import pytrelk_virtual


@pytest.fixture
def board():
    """A fresh virtual board for one test, closed at its end."""
    with pytrelk_virtual.VirtualBoard() as virtual_board:
        yield virtual_board


@pytest.fixture
def trelk(board):
    """A board object opened on `board`."""
    t = pytrelk.Trelk()
    t.open(board.path)
    yield t
