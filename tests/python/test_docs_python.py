"""Every example of docs/python.md runs, in order, against a virtual board that is the one board
attached (so `trelk.Board.open()` finds it, as on a desk with one board)."""
import contextlib
import importlib.util
import io
import os
import pathlib
import re

import pytest

import pytrelk_virtual

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"
BLOCK = re.compile(r"(?:<!-- needs: (?P<needs>[\w, ]+) -->\n)?```python\n(?P<code>.*?)```", re.DOTALL)


def examples():
    return [(match.group("code"), [n.strip() for n in (match.group("needs") or "").split(",") if n.strip()],
             DOC.read_text()[:match.start()].count("\n") + 1)
            for match in BLOCK.finditer(DOC.read_text())]


def test_the_page_has_examples_of_every_part():
    code = "".join(block for block, _, _ in examples())
    for call in ("Board.open()", "find_boards()", "set_voltage", "acquire_waveform", "read_events", "settings()",
                 "board.record(", "board.sweep(", "load_sweep(", "export_nwb(", "to_neo("):
        assert call in code, call


def test_every_example_runs_against_the_one_board_attached(tmp_path, monkeypatch):
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))  # boards published elsewhere stay out of view
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    namespace: dict = {"__name__": "__docs__"}
    ran = 0
    with pytrelk_virtual.VirtualBoard() as board:
        assert board.published_file is not None and str(runtime) in board.published_file
        for code, needs, line in examples():
            if any(importlib.util.find_spec(module) is None for module in needs):
                continue  # an optional extra's example; CI installs the test extra, which has it
            shown = io.StringIO()
            with contextlib.redirect_stdout(shown):
                try:
                    exec(compile(code, f"{DOC.name}:{line}", "exec"), namespace)
                except Exception as error:
                    pytest.fail(f"the example at {DOC.name} line {line} failed: {type(error).__name__}: {error}")
            ran += 1
    assert ran >= len(examples()) - 2
    assert {"run1.arrows", "curve.arrows", "counters.arrows", "counters.png"} <= set(os.listdir(work))
