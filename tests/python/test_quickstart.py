"""scripts/quickstart as a newcomer meets it when something is off: an interpreter named by PYTHON
that is not one, a checkout it cannot write to, a .venv that no longer runs. Each is told in one
line that says what to do, before anything is built. (The whole run, from a fresh clone to the
plots, is what scripts/test's install does; it takes minutes, so it is not repeated here.)"""
import ctypes
import glob
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def checkout(tmp_path):
    """A stand-in checkout holding the script and its helpers: all it reads before it builds."""
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    for name in ("quickstart", "lib.sh"):
        shutil.copy2(ROOT / "scripts" / name, root / "scripts" / name)
    return root


def quickstart(checkout, cwd, python=None, **kwargs):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "VIRTUAL_ENV")}
    if python is not None:
        env["PYTHON"] = python
    return subprocess.run([str(checkout / "scripts" / "quickstart")], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300, **kwargs)


def old_interpreters():
    return sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.[5-8].*/bin/python3"))
                  + glob.glob(os.path.expanduser("~/.pyenv/versions/2.*/bin/python")))[:1]


@pytest.mark.parametrize("python, told", [
    ("/nonexistent/bin/python", "does not run as a Python interpreter"),
    ("/bin/false", "does not run as a Python interpreter"),   # runs, says nothing, fails
    ("/usr", "does not run as a Python interpreter"),         # a directory
    ("nopip/bin/python", "has no pip"),                        # relative: to where the script was started
    *[pytest.param(path, "pytrelk needs Python 3.9 or later", id="old-python") for path in old_interpreters()],
])
def test_a_python_that_will_not_do_is_named_with_what_is_wrong(checkout, tmp_path, python, told):
    start = tmp_path / "elsewhere"
    start.mkdir()
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(start / "nopip")], check=True, timeout=120)
    result = quickstart(checkout, start, python)
    named = python if python.startswith("/") else str(start / python)
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"quickstart: PYTHON ({named}) ") and told in lines[0], \
        result.stderr
    assert not (checkout / ".venv").exists() and [p.name for p in (checkout / "build").iterdir()] == ["logs"]


def without_permission_override():
    """In the child, before exec: give up root's licence to write where the mode forbids it."""
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP: gone from the exec'd program
            os._exit(97)


def test_a_checkout_it_cannot_write_to_is_told_before_anything_else(checkout, tmp_path):
    # Before, the first write to fail was the compiler check's log, reported as a compiler without C++20.
    checkout.chmod(0o555)
    try:
        result = quickstart(checkout, tmp_path, preexec_fn=without_permission_override if os.geteuid() == 0 else None)
    finally:
        checkout.chmod(0o755)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout == ""
    assert result.stderr == (f"quickstart: cannot write in {checkout}, where .venv and the build go: run it in a "
                             f"clone of your own (git clone {checkout} ~/pytrelk)\n")


def test_a_venv_whose_python_has_gone_is_made_again(checkout, tmp_path):
    """A .venv made by a Python removed since (upgraded, a pyenv version deleted): its interpreter
    link dangles. `python3 -m venv .venv` over it fails; it is made afresh instead."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(checkout / ".venv")], check=True, timeout=120)
    for link in (checkout / ".venv" / "bin").glob("python*"):
        link.unlink()
        link.symlink_to(tmp_path / "gone" / "python3")
    result = quickstart(checkout, tmp_path)
    # The stand-in checkout has no pyproject.toml: the run stops right after the environment is made.
    assert "making the virtual environment in .venv again, with Python 3." in result.stdout, \
        result.stdout + result.stderr
    assert subprocess.run([str(checkout / ".venv" / "bin" / "python"), "-m", "pip", "--version"],
                          capture_output=True, timeout=120).returncode == 0


def test_a_venv_that_is_no_venv_is_left_alone(checkout, tmp_path):
    keep = checkout / ".venv" / "notes.txt"
    keep.parent.mkdir()
    keep.write_text("mine")
    result = quickstart(checkout, tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (f"quickstart: {checkout}/.venv is there but is no virtual environment: "
                                              "move it away and run it again")
    assert keep.read_text() == "mine"
