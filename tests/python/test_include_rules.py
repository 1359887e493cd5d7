"""scripts/check-includes: which folder may include which (docs/layout.md), on this tree and on
small trees made to break one rule each."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-includes"

# Headers the small trees may include; each tree adds one source file to them.
HEADERS = ["support/thread_annotations.hpp", "support/python/pickling.hpp", "serial/file.hpp",
           "vorix/vorix.hpp", "trelk/trelk.hpp", "trelk/testing/session_probe.hpp",
           "virtual/virtual_board.hpp", "bindings/fast_path.hpp", "tests/cpp/session/deaf_peer.hpp"]


def check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def test_this_tree_keeps_the_rules():
    result = check(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("source, include, allowed", [
    # the layers look down, and to support/
    ("serial/x.cpp", "support/thread_annotations.hpp", True),
    ("trelk/x.cpp", "serial/file.hpp", True),
    ("trelk/x.cpp", "vorix/vorix.hpp", True),
    ("bindings/x.cpp", "trelk/trelk.hpp", True),
    ("bindings/x.cpp", "support/python/pickling.hpp", True),
    ("virtual/python/x.cpp", "support/python/pickling.hpp", True),
    ("virtual/cli/x.cpp", "virtual/virtual_board.hpp", True),
    ("tests/cpp/x.cpp", "trelk/testing/session_probe.hpp", True),
    ("bench/x.cpp", "tests/cpp/session/deaf_peer.hpp", True),
    ("trelk/x.cpp", "x.hpp", True),                                # beside the including file
    # ... never up, never sideways, never into the tests' way in
    ("support/x.cpp", "serial/file.hpp", False),
    ("support/python/x.hpp", "trelk/trelk.hpp", False),
    ("serial/x.cpp", "trelk/trelk.hpp", False),
    ("virtual/x.cpp", "trelk/trelk.hpp", False),
    ("virtual/x.cpp", "serial/file.hpp", False),
    ("virtual/python/x.cpp", "bindings/fast_path.hpp", False),
    ("bindings/x.cpp", "serial/file.hpp", False),
    ("bindings/x.cpp", "virtual/virtual_board.hpp", False),
    ("trelk/x.cpp", "trelk/testing/session_probe.hpp", False),
    ("trelk/x.cpp", "bindings/fast_path.hpp", False),
    ("tests/cpp/x.cpp", "bindings/fast_path.hpp", False),
    ("serial/x.cpp", "serial/missing.hpp", False),                 # a file that is not there
])
def test_a_tree_with_one_include(tmp_path, source, include, allowed):
    for header in HEADERS + [str(pathlib.PurePosixPath(source).parent / "x.hpp")]:
        (tmp_path / header).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / header).write_text("#pragma once\n")
    (tmp_path / source).write_text(f'#include <vector>\n\n#include "{include}"\n')
    result = check(tmp_path)
    if allowed:
        assert result.returncode == 0, result.stdout + result.stderr
    else:
        assert result.returncode == 1
        assert result.stdout.startswith(f"{source}:3: includes "), result.stdout
        assert len(result.stdout.splitlines()) == 1
