"""Closes a run of scripts/test: how each step ended, the tests counted in each JUnit report, and the
totals on the last line. Exits 1 when a step failed or a test failed."""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def count(report: Path) -> tuple[int, int, int]:
    passed = failed = skipped = 0
    root = ET.parse(report).getroot()
    suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
    for suite in suites:
        for case in suite.iter("testcase"):
            if case.find("failure") is not None or case.find("error") is not None:
                failed += 1
            elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
                skipped += 1
            else:
                passed += 1
    return passed, failed, skipped


def main() -> int:
    results = Path(sys.argv[1])
    steps_file = results / "steps.tsv"
    steps = []
    if steps_file.exists():
        for line in steps_file.read_text().splitlines():
            name, result, seconds, note = (line.split("\t") + [""] * 4)[:4]
            steps.append((name, result, seconds, note))

    width = max([len(name) for name, *_ in steps] + [4])
    print(f"  {'step':<{width}}  result   time")
    for name, result, seconds, note in steps:
        time = f"{seconds} s" if result != "skipped" else ""
        print(f"  {name:<{width}}  {result:<7} {time:>6}" + (f"   {note}" if note else ""))

    totals = [0, 0, 0]
    print()
    for report in sorted(results.glob("*.xml")):
        try:
            counts = count(report)
        except ET.ParseError as error:
            print(f"  {report.name}: unreadable ({error})")
            steps.append((f"reading {report.name}", "FAILED", "0", ""))
            continue
        totals = [a + b for a, b in zip(totals, counts)]
        print(f"  {report.name}: {counts[0]} passed, {counts[1]} failed, {counts[2]} skipped")

    failed_steps = [name for name, result, *_ in steps if result == "FAILED"]
    print()
    for name in failed_steps:
        print(f"FAILED step: {name}")
    if not failed_steps and not totals[1]:
        print("every step passed")
    print(f"{totals[0]} passed, {totals[1]} failed, {totals[2]} skipped")
    return 1 if failed_steps or totals[1] else 0


if __name__ == "__main__":
    sys.exit(main())
