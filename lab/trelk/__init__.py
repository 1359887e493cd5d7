"""The lab layer of pytrelk: what lab scripts and the shell use beyond the board module itself.

`pytrelk` stays the exact board interface; this package adds continuous event time, NumPy arrays,
recordings on disk, finding boards and the ``trelk`` command on top of it.
"""
from __future__ import annotations

__all__: list[str] = []
