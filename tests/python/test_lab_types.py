"""The lab package type-checks under mypy --strict, optional extras included."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.skipif(sys.version_info < (3, 10), reason="the NWB and neo extras need Python 3.10 or later")
def test_the_lab_package_is_strictly_typed(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                             str(ROOT / "lab" / "trelk")], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
