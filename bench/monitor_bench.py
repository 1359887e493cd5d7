#!/usr/bin/env python3
"""Live monitor benchmark: `trelk monitor` runs in a real terminal (a detached tmux session)
against a virtual board streaming at a given rate; this prints the events it counted per second,
how often it redrew, the CPU its process used (the virtual board's thread included: it runs in
the same process), and whether it lost or dropped anything.

    python3 bench/monitor_bench.py                    # 4 M events/s and as fast as the link carries, 20 s each
    python3 bench/monitor_bench.py --seconds 60 --rates 4000000

The goal: at least 4 redraws a second at 4 M events/s with nothing lost (events counted equal
events the board sent) and nothing dropped. Nothing here fails: it prints figures. Needs tmux.
"""
from __future__ import annotations

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

# Runs the monitor on the terminal it is given and notes the CPU time the monitor used.
WRAPPER = """
import resource, subprocess, sys
status = subprocess.call(sys.argv[2:])
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "w") as out:
    out.write(f"{status} {usage.ru_utime + usage.ru_stime}\\n")
"""


def run_once(rate: float, seconds: float, work: str) -> dict[str, float]:
    socket = os.path.join(work, "tmux.sock")
    err, usage = os.path.join(work, "err"), os.path.join(work, "usage")
    env = dict(os.environ, XDG_RUNTIME_DIR=work, TERM="xterm-256color")
    env.pop("TMUX", None)
    trelk = [sys.executable, "-m", "trelk", "--virtual", "--virtual-event-rate", repr(rate), "monitor"]
    command = shlex.join([sys.executable, "-c", WRAPPER, usage, *trelk]) + f" 2> {shlex.quote(err)}"
    tmux = ["tmux", "-S", socket]
    subprocess.run([*tmux, "new-session", "-d", "-x", "120", "-y", "30", command], env=env, check=True)
    try:
        time.sleep(seconds)
        subprocess.run([*tmux, "send-keys", "q"], env=env, check=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(usage) and time.monotonic() < deadline:
            time.sleep(0.1)
    finally:
        subprocess.run([*tmux, "kill-server"], env=env, capture_output=True)
    text = open(err).read()
    summary = re.search(r"(\d+) events in ([\d.]+) s, (\d+) redraws \(([\d.]+)/s\), (\d+) dropped", text)
    sent = re.search(r"the virtual board sent (\d+) events", text)
    if not (summary and sent and os.path.exists(usage)):
        raise RuntimeError(f"the monitor did not end as expected:\n{text}")
    status, cpu = open(usage).read().split()
    events, elapsed = int(summary.group(1)), float(summary.group(2))
    return {"events": events, "elapsed": elapsed, "redraws_per_s": float(summary.group(4)),
            "dropped": int(summary.group(5)), "lost": int(sent.group(1)) - events, "status": int(status),
            "cpu_percent": 100 * float(cpu) / elapsed}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0, help="how long each run lasts (default 20)")
    parser.add_argument("--rates", type=float, nargs="+", default=[4e6, 0.0],
                        help="virtual board event rates; 0: as fast as the link carries (default 4e6 0)")
    args = parser.parse_args()
    if shutil.which("tmux") is None:
        sys.exit("monitor_bench: tmux is missing (scripts/setup installs it)")
    print(f"{'rate asked':>12} {'events/s':>12} {'redraws/s':>10} {'CPU %':>6} {'lost':>6} {'dropped':>8} {'exit':>5}")
    for rate in args.rates:
        with tempfile.TemporaryDirectory(prefix="trelk-mb-") as work:
            os.chmod(work, 0o700)
            r = run_once(rate, args.seconds, work)
        asked = "link max" if rate == 0 else f"{rate:,.0f}"
        print(f"{asked:>12} {r['events'] / r['elapsed']:>12,.0f} {r['redraws_per_s']:>10.1f} "
              f"{r['cpu_percent']:>6.0f} {r['lost']:>6} {r['dropped']:>8} {r['status']:>5}", flush=True)


if __name__ == "__main__":
    main()
