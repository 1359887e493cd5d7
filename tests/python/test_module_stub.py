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
