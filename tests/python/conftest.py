"""Fixtures shared by the Python tests."""
import pytest

import pytrelk_virtual


@pytest.fixture
def board():
    """A fresh virtual board for one test, closed at its end."""
    with pytrelk_virtual.VirtualBoard() as virtual_board:
        yield virtual_board
