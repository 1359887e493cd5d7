"""Adds up the JUnit reports of one test run and prints the closing line."""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def main() -> int:
    results = Path(sys.argv[1])
    failed_steps = sys.argv[2:]
    passed = failed = skipped = 0
    for report in sorted(results.glob("*.xml")):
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
        print(f"  {report.name}")
    for step in failed_steps:
        print(f"  step failed: {step}")
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed or failed_steps else 0


if __name__ == "__main__":
    sys.exit(main())
