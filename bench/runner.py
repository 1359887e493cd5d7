"""Runs the benchmark jobs in interleaved rounds and prints medians and ratios.

Each job is one fresh process against one fresh floor responder; a round runs every job once,
in the same order (A B C ... A B C ...), so that drift of a shared machine hits all of them
alike. Called by bench/run, which builds what it needs first.
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


class Job:
    def __init__(self, name, group, argv, responder_args=(), timeout=180):
        self.name, self.group, self.argv = name, group, argv
        self.responder_args = list(responder_args)
        self.timeout = timeout
        self.results = []
        self.errors = []


def run_job(job, responder):
    peer = subprocess.Popen([responder, *job.responder_args], stdout=subprocess.PIPE, text=True)
    try:
        path = peer.stdout.readline().strip()
        if not path:
            raise RuntimeError("the responder printed no device path")
        argv = [a.replace("{path}", path) for a in job.argv]
        done = subprocess.run(argv, capture_output=True, text=True, timeout=job.timeout)
        if done.returncode != 0:
            raise RuntimeError(f"exit {done.returncode}: {done.stderr.strip()[-400:]}")
        return json.loads(done.stdout.strip().splitlines()[-1])
    finally:
        peer.kill()
        peer.wait()


def median(job, key):
    values = [r[key] for r in job.results if key in r]
    return statistics.median(values) if values else None


def fmt(value, pattern):
    return "n/a" if value is None else format(value, pattern)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def machine():
    model = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    return (f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, "
            f"Python {platform.python_version()}, load {load}")

# Hand-over latency: (events/s, packets timed) for each rate, in full and quick runs. The low rates
# are kept short so that bench/run stays quick; their p99 is close to their largest sample.
LATENCY_PLAN = {
    "full": [(1, 10), (10, 50), (1_000, 2_000), (1_000_000, 4_000)],
    "quick": [(1, 5), (10, 20), (1_000, 1_000), (1_000_000, 2_000)],
}
# On a line that is idle between packets, a packet is due at the reader within 5 ms of its last
# byte; in a stream whose packets come closer together, within one packet time.
IDLE_LINE_GOAL_MS = 5.0


def latency_goal_ms(result):
    interval_ms = result["packet_interval_us"] / 1000
    return (IDLE_LINE_GOAL_MS, "idle line") if interval_ms > IDLE_LINE_GOAL_MS else (interval_ms, "one packet time")


def run_latency(program, plan):
    """Runs the hand-over latency program once per rate; returns (results, errors)."""
    results, errors = [], []
    for rate, packets in plan:
        argv = [str(program), str(rate), "--packets", str(packets)]
        try:
            done = subprocess.run(argv, capture_output=True, text=True, timeout=packets / min(rate, 2000) + 60)
            if done.returncode != 0:
                raise RuntimeError(f"exit {done.returncode}: {done.stderr.strip()[-400:]}")
            results.append(json.loads(done.stdout.strip().splitlines()[-1]))
        except Exception as e:  # a failed rate is reported, the others go on
            errors.append((rate, str(e)))
    return results, errors


def print_latency(results, errors):
    print()
    polls = [r["poll_period_us"] for r in results]
    poll = f"{min(polls):.0f}–{max(polls):.0f}" if polls else "n/a"
    print("Hand-over latency: the board's write of an event packet -> the reader's take of its last event")
    print(f"  (one run per rate; the reader polls the queue every {poll} µs on average, which adds up to")
    print("   one such period to each figure; a goal is met when p99 is within it)")
    print(f"  {'events/s':>10}{'ev/packet':>10}{'packet every':>14}{'packets':>9}{'p50 ms':>10}{'p99 ms':>10}"
          f"{'max ms':>10}   goal")
    for r in results:
        goal, kind = latency_goal_ms(r)
        p99 = r["p99_us"]
        verdict = "n/a" if p99 is None else "met" if p99 / 1000 <= goal else "not met"
        ms = (lambda us: None if us is None else us / 1000)
        print(f"  {r['rate']:>10,.0f}{r['events_per_packet']:>10}{r['packet_interval_us'] / 1000:>11.1f} ms"
              f"{r['packets']:>9}{fmt(ms(r['p50_us']), '.3f'):>10}{fmt(ms(p99), '.3f'):>10}"
              f"{fmt(ms(r['max_us']), '.3f'):>10}   <= {goal:g} ms ({kind}): {verdict}")
        trouble = []
        if r["missing"]:
            trouble.append(f"{r['missing']} timed packets never handed over")
        if r["mismatched"]:
            trouble.append(f"{r['mismatched']} events handed over that were not the ones written")
        if not r["stream_ended"]:
            trouble.append("the stream did not end")
        if trouble:
            print(f"  {'':>10}" + "; ".join(trouble))
    for rate, err in errors:
        print(f"  FAILED latency at {rate:,} events/s: {err}")


def latency_summary(results):
    parts = [f"{fmt(None if r['p99_us'] is None else r['p99_us'] / 1000, '.2f')}" for r in results]
    goals = [f"{latency_goal_ms(r)[0]:g}" for r in results]
    rates = "/".join(f"{r['rate']:,.0f}" for r in results)
    return f"hand-over p99 at {rates} events/s {'/'.join(parts)} ms (goals {'/'.join(goals)})"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True, help="build directory with the benchmark programs")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--rt", type=int, default=3000, help="round trips per job")
    ap.add_argument("--events", type=int, default=20_000_000, help="events per C/C++ stream")
    ap.add_argument("--py-events", type=int, default=2_000_000, help="events per Python stream")
    ap.add_argument("--queue-events", type=int, default=10_000_000, help="events left queued for the memory figure")
    ap.add_argument("--no-micro", action="store_true", help="skip the Google Benchmark programs")
    ap.add_argument("--latency", choices=("full", "quick", "off"), default="full",
                    help="hand-over latency runs, once per rate after the rounds")
    ap.add_argument("--latency-only", action="store_true", help="only the hand-over latency")
    args = ap.parse_args()

    build = Path(args.build)
    responder = str(build / "bench" / "trelk-floor-responder")
    client = str(build / "bench" / "trelk-floor-client")
    driver_cpp = build / "bench" / "trelk-bench-driver"
    micro = build / "bench" / "trelk-bench-micro"
    latency = build / "bench" / "trelk-bench-latency"
    if args.latency_only:
        print(f"machine: {machine()}")
        print(f"command: {' '.join(sys.argv)}")
        results, errors = run_latency(latency, LATENCY_PLAN["quick" if args.latency == "quick" else "full"])
        print_latency(results, errors)
        print()
        print("summary: " + latency_summary(results))
        return 1 if errors else 0
    py = sys.executable
    have_pytrelk = subprocess.run([py, "-c", "import pytrelk"], capture_output=True).returncode == 0

    rt, ev, pev, qev = str(args.rt), str(args.events), str(args.py_events), str(args.queue_events)
    jobs = [
        Job("floor (C)", "rt", [client, "rt", "{path}", rt]),
        Job("C, busy-reading", "rt", [client, "spin", "{path}", rt]),
        Job("floor, idle 2nd thread", "rt", [client, "rt-thread", "{path}", rt]),
        Job("Python reference", "rt", [py, str(HERE / "reference" / "pyref.py"), "rt", "{path}", rt]),
    ]
    if have_pytrelk:
        jobs.append(Job("driver from Python", "rt", [py, str(HERE / "driver_py.py"), "rt", "{path}", rt]))
    if driver_cpp.exists():
        jobs.append(Job("driver from C++", "rt", [str(driver_cpp), "rt", "{path}", rt]))
        # Each command the first after a pause: answered through the receive thread.
        jobs.append(Job("C++, 3 ms apart", "rt", [str(driver_cpp), "rt-apart", "{path}", str(max(20, args.rt // 10)), "3"]))
    jobs += [
        Job("floor (C)", "stream", [client, "stream", "{path}"], ["--events", ev]),
        Job("Python reference", "pystream",
            [py, str(HERE / "reference" / "pyref.py"), "stream", "{path}"], ["--events", pev]),
    ]
    if driver_cpp.exists():
        jobs.append(Job("driver into C++ queue", "stream", [str(driver_cpp), "stream", "{path}", ev],
                        ["--events", ev]))
    if have_pytrelk:
        jobs.append(Job("driver, read_events", "pystream",
                        [py, str(HERE / "driver_py.py"), "stream", "{path}", pev], ["--events", pev]))
        jobs.append(Job("read_events hand-over", "drain",
                        [py, str(HERE / "driver_py.py"), "drain", "{path}", pev], ["--events", pev]))
        jobs.append(Job("driver into NumPy arrays", "stream",
                        [py, str(HERE / "driver_py.py"), "arrays", "{path}", ev], ["--events", ev]))
        jobs.append(Job("NumPy arrays, all kept", "pystream",
                        [py, str(HERE / "driver_py.py"), "arrays-kept", "{path}", pev], ["--events", pev]))
        jobs.append(Job("read_event_array hand-over", "drain",
                        [py, str(HERE / "driver_py.py"), "drain-arrays", "{path}", pev], ["--events", pev]))
        jobs.append(Job("queue memory", "memory",
                        [py, str(HERE / "driver_py.py"), "memory", "{path}", qev, pev],
                        ["--events", qev, "--unsolicited", pev]))

    print(f"machine: {machine()}")
    print(f"command: {' '.join(sys.argv)}")
    print(f"rounds: {args.rounds}; round trips per job: {args.rt}; stream events: C/C++ {args.events}, "
          f"Python {args.py_events}")
    if not have_pytrelk:
        print("note: pytrelk is not importable; the Python driver jobs are left out")
    if not driver_cpp.exists():
        print("note: trelk-bench-driver was not built; the C++ driver jobs are left out")
    started = time.monotonic()
    for r in range(args.rounds):
        for job in jobs:
            try:
                job.results.append(run_job(job, responder))
            except Exception as e:  # a failed job is reported in the table, the others go on
                job.errors.append(str(e))
        print(f"round {r + 1}/{args.rounds} done ({time.monotonic() - started:.0f} s)", flush=True)

    def pick(group, name):
        return next((j for j in jobs if j.group == group and j.name == name), None)

    def m(group, name, key):
        job = pick(group, name)
        return None if job is None else median(job, key)

    print()
    print("Round trip GetFirmwareVersion -> FirmwareVersion (median of per-job medians)")
    print(f"  {'client':<24}{'median µs':>11}{'p99 µs':>9}{'mean µs':>10}{'CPU µs/rt':>11}{'× floor':>9}{'× ref':>8}")
    floor_rt = m("rt", "floor (C)", "rt_median_us")
    ref_rt = m("rt", "Python reference", "rt_median_us")
    for job in (j for j in jobs if j.group == "rt"):
        med = median(job, "rt_median_us")
        print(f"  {job.name:<24}{fmt(med, '.1f'):>11}{fmt(median(job, 'rt_p99_us'), '.1f'):>9}"
              f"{fmt(median(job, 'rt_mean_us'), '.1f'):>10}"
              f"{fmt(median(job, 'cpu_us_per_rt'), '.1f'):>11}{fmt(ratio(med, floor_rt), '.3f'):>9}"
              f"{fmt(ratio(med, ref_rt), '.3f'):>8}")

    print()
    print("AER stream (median events/s; lost = sum over all rounds)")
    print(f"  {'reader':<24}{'events/s':>14}{'× floor':>9}{'× ref':>8}{'lost':>8}")
    floor_ev = m("stream", "floor (C)", "events_per_s")
    ref_ev = m("pystream", "Python reference", "events_per_s")
    for job in (j for j in jobs if j.group in ("stream", "pystream")):
        med = median(job, "events_per_s")
        lost = sum(r.get("lost", 0) for r in job.results)
        print(f"  {job.name:<24}{fmt(med, ',.0f'):>14}{fmt(ratio(med, floor_ev), '.3f'):>9}"
              f"{fmt(ratio(med, ref_ev), '.2f'):>8}{lost:>8}")

    drain = pick("drain", "read_events hand-over")
    mem = pick("memory", "queue memory")
    if drain or mem:
        print()
        print("Queue and hand-over")
    if drain:
        print(f"  read_events of a queued stream: {fmt(median(drain, 'ns_per_event'), '.1f')} ns/event "
              f"({fmt(median(drain, 'events_per_s'), ',.0f')} events/s), lost "
              f"{sum(r.get('lost', 0) for r in drain.results)}")
    drain_arrays = pick("drain", "read_event_array hand-over")
    if drain_arrays:
        print(f"  read_event_array of a queued stream: {fmt(median(drain_arrays, 'ns_per_event'), '.2f')} ns/event "
              f"({fmt(median(drain_arrays, 'events_per_s'), ',.0f')} events/s), lost "
              f"{sum(r.get('lost', 0) for r in drain_arrays.results)}")
    arrays_job = pick("pystream", "NumPy arrays, all kept")
    if arrays_job:
        print(f"  NumPy arrays of the stream: {fmt(median(arrays_job, 'array_bytes_per_event'), '.2f')} bytes/event held")
    if mem:
        print(f"  peak memory while {args.queue_events} events wait in the queue: "
              f"{fmt(median(mem, 'peak_bytes_per_event'), '.1f')} bytes/event "
              f"(held after the stream: {fmt(median(mem, 'held_bytes_per_event'), '.1f')})")
        print(f"  {args.py_events} unrequested events: queued {fmt(median(mem, 'idle_queued'), '.0f')}, "
              f"resident growth {fmt(median(mem, 'idle_growth_kib'), '.0f')} KiB")

    failures = [(j, e) for j in jobs for e in j.errors]
    for job, err in failures:
        print(f"  FAILED {job.group}/{job.name}: {err}")

    latency_results, latency_errors = [], []
    if args.latency != "off" and latency.exists():
        sys.stdout.flush()
        latency_results, latency_errors = run_latency(latency, LATENCY_PLAN[args.latency])
        print_latency(latency_results, latency_errors)

    if micro.exists() and not args.no_micro:
        print()
        print("Micro-benchmarks (Google Benchmark, median of 5 repetitions)")
        sys.stdout.flush()
        done = subprocess.run([str(micro), "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
                               "--benchmark_min_time=0.2"], capture_output=True, text=True, check=False)
        for line in done.stdout.splitlines():
            if line.startswith("Benchmark") or "_median" in line:
                print("  " + line.replace("_median", ""))

    cpp_q = m("stream", "driver into C++ queue", "events_per_s")
    np_q = m("stream", "driver into NumPy arrays", "events_per_s")
    np_bytes = m("pystream", "NumPy arrays, all kept", "array_bytes_per_event")
    py_q = m("pystream", "driver, read_events", "events_per_s")
    rt_py = m("rt", "driver from Python", "rt_median_us")
    rt_cpp = m("rt", "driver from C++", "rt_median_us")
    floor2_rt = m("rt", "floor, idle 2nd thread", "rt_median_us")
    # CPU and p99 per round trip against the blocking floor's, from Python and from C++.
    floor_cpu, floor_p99 = m("rt", "floor (C)", "cpu_us_per_rt"), m("rt", "floor (C)", "rt_p99_us")
    cpu_py, cpu_cpp = m("rt", "driver from Python", "cpu_us_per_rt"), m("rt", "driver from C++", "cpu_us_per_rt")
    p99_py, p99_cpp = m("rt", "driver from Python", "rt_p99_us"), m("rt", "driver from C++", "rt_p99_us")
    lost_driver = sum(r.get("lost", 0) for j in jobs if j.name.startswith("driver") for r in j.results)
    peak = None if mem is None else median(mem, "peak_bytes_per_event")
    print()
    print("summary: "
          f"round trip driver/floor {fmt(ratio(rt_py, floor_rt), '.2f')} from Python, "
          f"{fmt(ratio(rt_cpp, floor_rt), '.2f')} from C++ (goal <= 1.15); "
          f"round trip driver/(floor with an idle 2nd thread) {fmt(ratio(rt_py, floor2_rt), '.2f')} from Python, "
          f"{fmt(ratio(rt_cpp, floor2_rt), '.2f')} from C++; "
          f"CPU per round trip driver/floor {fmt(ratio(cpu_py, floor_cpu), '.2f')} from Python, "
          f"{fmt(ratio(cpu_cpp, floor_cpu), '.2f')} from C++ (goal <= 2); "
          f"round-trip p99 driver/floor {fmt(ratio(p99_py, floor_p99), '.2f')} from Python, "
          f"{fmt(ratio(p99_cpp, floor_p99), '.2f')} from C++ (goal <= 2); "
          f"driver/Python reference {fmt(ratio(rt_py, ref_rt), '.2f')} (goal <= 1); "
          f"C++ queue/floor events/s {fmt(ratio(cpp_q, floor_ev), '.2f')} (goal >= 0.95); "
          f"Python objects driver/reference {fmt(ratio(py_q, ref_ev), '.1f')}x (goal >= 14); "
          f"NumPy arrays/C++ queue events/s {fmt(ratio(np_q, cpp_q), '.2f')} (goal >= 0.8) "
          f"at {fmt(np_bytes, '.1f')} bytes/event (goal <= 16); "
          f"driver events lost {lost_driver}; queue peak {fmt(peak, '.1f')} bytes/event"
          + (f"; {latency_summary(latency_results)}" if latency_results else ""))
    return 1 if failures or latency_errors else 0


if __name__ == "__main__":
    sys.exit(main())
