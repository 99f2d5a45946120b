#!/usr/bin/env python3
"""test-summary.py <results dir>

The last lines of tools/test.sh: one summary of both parts of the run, so
that a failure of the first part is not scrolled away behind the second.
<results dir> holds native.xml (the native tree's `ctest --output-junit`)
and, where the 32-bit tree ran under qemu-user, emulated.xml and
emulated-coverage.txt (tools/i686-emulated.sh's coverage line). Counts come
from the JUnit files: a case is passed, failed, skipped (by the case or by
what Wine or qemu-user lacks) or not run (disabled, or no result). The
names of failed cases come last. Exits with 1 when a part has no results."""
import os
import sys
import xml.etree.ElementTree as ET


def outcomes(path):
    counts = {"passed": 0, "failed": 0, "skipped": 0, "not run": 0}
    failed = []
    root = ET.parse(path).getroot()
    for case in root.iter("testcase"):
        name = case.get("name")
        status = case.get("status")
        if status == "run":
            counts["passed"] += 1
        elif status == "fail":
            counts["failed"] += 1
            failed.append(name)
        elif case.find("skipped") is not None and status != "disabled":
            # ctest reports a case that ended with its skip code as not run
            # with a <skipped> element; a disabled one as status "disabled".
            message = (case.find("skipped").get("message") or "").lower()
            if "disabled" in message:
                counts["not run"] += 1
            else:
                counts["skipped"] += 1
        else:
            counts["not run"] += 1
    return counts, failed


def line(title, counts):
    total = sum(counts.values())
    return (f"{title}: {total} cases: {counts['passed']} passed, {counts['failed']} failed, "
            f"{counts['skipped']} skipped, {counts['not run']} not run")


def main(folder):
    parts = [("native tree (whole suite)", "native.xml", None),
             ("32-bit tree under qemu-user (single-thread cases)", "emulated.xml",
              "emulated-coverage.txt")]
    status = 0
    report = []
    failures = []
    for title, junit, coverage in parts:
        path = os.path.join(folder, junit)
        if not os.path.exists(path):
            if junit == "native.xml":
                report.append(f"{title}: no results (the run ended before ctest wrote them)")
                status = 1
            continue
        try:
            counts, failed = outcomes(path)
        except (OSError, ET.ParseError) as error:
            report.append(f"{title}: results unreadable: {error}")
            status = 1
            continue
        report.append(line(title, counts))
        if coverage and os.path.exists(os.path.join(folder, coverage)):
            with open(os.path.join(folder, coverage), encoding="utf-8") as f:
                report.extend("  " + l.rstrip() for l in f if l.strip())
        failures.extend(f"  {title.split(' (')[0]}: {name}" for name in failed)
    print("\n== Summary of the test command ==")
    for l in report:
        print(l)
    if failures:
        print(f"Failed cases ({len(failures)}):")
        for l in failures:
            print(l)
    else:
        print("No case failed.")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
