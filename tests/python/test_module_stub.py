"""The type stub: committed copy current with the module, found by mypy, and strict enough to be of use."""
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def run(*args, cwd=ROOT):
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=600)


def mypy(tmp_path, *targets, cwd=ROOT):
    return run("-m", "mypy", "--cache-dir", str(tmp_path / "mypy-cache"), *targets, cwd=cwd)


@pytest.mark.skipif(sys.version_info < (3, 10),
                    reason="the pinned stub generator (pybind11-stubgen 3.0.0) needs Python 3.10 or later")
def test_committed_stub_matches_the_module():
    result = run(str(ROOT / "scripts" / "gen_stub"), "--check")
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_accepts_the_examples(tmp_path):
    result = mypy(tmp_path, "examples/")
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_accepts_the_lab_package(tmp_path):
    result = mypy(tmp_path, "lab/trelk")
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_uses_the_stub_and_catches_misuse(tmp_path):
    script = tmp_path / "misuse.py"
    script.write_text(textwrap.dedent("""\
        import pytrelk
        t = pytrelk.Trelk()
        t.set_voltage(0, 1.0)
        t.read_current(pytrelk.DacChannel.AIN0)
        count: str = t.read_c2f_output(1.0)[0]
        events: list[pytrelk.VorixOutputEvent] = t.read_events()
        reveal_type(t.get_firmware_version())
        reveal_type(pytrelk.Vorix.generate_pulse_event())
        """))
    result = mypy(tmp_path, str(script), cwd=tmp_path)
    out = result.stdout
    assert 'Argument 1 to "set_voltage" of "Trelk" has incompatible type "int"; expected "DacChannel"' in out, out
    assert 'Argument 1 to "read_current" of "Trelk" has incompatible type "DacChannel"; expected "AdcChannel"' in out
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' in out
    assert re.search(r'Revealed type is "tuple\[(builtins\.)?int, (builtins\.)?int, (builtins\.)?int\]"', out), out
    assert 'Revealed type is "pytrelk.VorixInputEvent"' in out
    assert "misuse.py:6" not in out
    assert result.returncode == 1


def python_blocks(markdown, needle):
    text = (ROOT / markdown).read_text()
    return [b for b in re.findall(r"```python\n(.*?)```", text, flags=re.S) if needle in b]


def test_mypy_accepts_the_virtual_board_snippets_of_the_docs(tmp_path):
    blocks = python_blocks("README.md", "pytrelk_virtual") + python_blocks("docs/virtual-board.md", "pytrelk_virtual")
    assert len(blocks) >= 2
    for i, block in enumerate(blocks):
        (tmp_path / f"snippet{i}.py").write_text(block)
    result = mypy(tmp_path, *sorted(str(p) for p in tmp_path.glob("snippet*.py")), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_uses_the_virtual_board_stub_and_catches_misuse(tmp_path):
    script = tmp_path / "misuse_virtual.py"
    script.write_text(textwrap.dedent("""\
        import pytrelk_virtual
        board = pytrelk_virtual.VirtualBoard(seed="1")
        board.set_hard_reset_mode(pytrelk_virtual.EventPattern.Model)
        reveal_type(board.path)
        reveal_type(board.published_file)
        reveal_type(board.counters().requests)
        """))
    result = mypy(tmp_path, str(script), cwd=tmp_path)
    out = result.stdout
    assert 'Argument "seed" to "VirtualBoard" has incompatible type "str"; expected "int"' in out, out
    assert ('Argument 1 to "set_hard_reset_mode" of "VirtualBoard" has incompatible type "EventPattern"; '
            'expected "HardResetMode"') in out, out
    assert re.search(r'virtual.py:4: note: Revealed type is "(builtins\.)?str"', out), out
    assert re.search(r'virtual.py:5: note: Revealed type is "(Union\[)?(builtins\.)?str( \| |, )None\]?"', out), out
    assert re.search(r'virtual.py:6: note: Revealed type is "(builtins\.)?int"', out), out
    assert result.returncode == 1
