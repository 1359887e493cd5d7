"""The examples run as a newcomer runs them: on a virtual board they start themselves, writing plots."""
import pathlib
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
])
def test_example_runs_on_a_virtual_board(tmp_path, script, args, plots, expect):
    result = subprocess.run([sys.executable, str(ROOT / "examples" / script), "--out", str(tmp_path), *args],
                            capture_output=True, text=True, timeout=300)
    out = result.stdout
    assert result.returncode == 0, out + result.stderr
    assert "using a virtual board" in out and "not set" not in out and "could not" not in out
    for text in expect:
        assert text in out, out
    for name in plots:
        path = tmp_path / name
        assert str(path) in out
        assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and path.stat().st_size > 10000
