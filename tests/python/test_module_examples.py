"""The examples run as a newcomer runs them: on a virtual board they start themselves, writing plots,
and each runs on its own, copied anywhere, with nothing of the checkout beside it."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("script, args, plots, expect", [
    ("quickstart.py", [], ["waveform.png", "transient.png", "raster.png"],
     ["firmware 1.12.5, Teensy serial number 12648430 (0xC0FFEE)", "asked for 1.2 V, set 1.198241 V",
      "set 20.0", "100 samples", "counts per counter 0..15:"]),
    ("current_sweep.py", ["--steps", "6"], ["current_sweep.png"], ["GO23: currents up to 99.976 uA"]),
    ("spike_rate.py", ["--seconds", "0.5"], ["spike_rate.png"], ["mean rate (Hz)"]),
    ("recording.py", ["--seconds", "0.5"], ["recording.png"], ["mean rate (Hz)", "ended cleanly: True"]),
])
def test_example_copied_elsewhere_runs_on_a_virtual_board(tmp_path, script, args, plots, expect):
    # The script alone in a directory of its own, run from yet another: nothing of examples/ is found.
    copy = tmp_path / "copied" / script
    copy.parent.mkdir()
    shutil.copy(ROOT / "examples" / script, copy)
    out = tmp_path / "plots"
    result = subprocess.run([sys.executable, str(copy), "--out", str(out), *args], cwd=tmp_path,
                            capture_output=True, text=True, timeout=300)
    printed = result.stdout
    assert result.returncode == 0, printed + result.stderr
    assert "using a virtual board" in printed and "not set" not in printed and "could not" not in printed
    for text in expect:
        assert text in printed, printed
    for name in plots:
        path = out / name
        assert str(path) in printed
        assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and path.stat().st_size > 10000
