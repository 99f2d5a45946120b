#!/usr/bin/env python3
"""test-summary.py <results dir>

The last lines of tools/test.sh: one summary of both parts of the run, so
that a failure of the first part is not scrolled away behind the second.
<results dir> holds native.xml (the native tree's `ctest --output-junit`)
and, where the 32-bit tree ran under qemu-user, emulated.xml and
emulated-coverage.txt (tools/i686-emulated.sh's coverage line); <part>.status
holds each part's exit status. Counts come from the JUnit files: a case is
passed, failed, skipped (by the case or by what Wine or qemu-user lacks) or
not run (disabled). A case ctest did not run for another reason (a peer that
did not start, a program not found) failed: ctest fails the run for it. The
names of failed cases come last, and a part that failed without naming a
case says so. Exits with 1 when a part that ran has no results."""
import os
import sys
import re
import xml.etree.ElementTree as ET

# The lines of a failed case's output that say why: gtest's failures, a
# script's FAIL lines, an error the program printed. A run's log may show only
# its tail, so the summary repeats them under the case's name.
WHY = re.compile(r"Failure|FAIL|Expected|Which is|Value of|Actual:|error|timed? ?out|Timeout",
                 re.I)
WHY_LINES = 8


def why(case):
    out = case.find("system-out")
    lines = [l.rstrip() for l in (out.text or "").splitlines()] if out is not None else []
    picked = [l for l in lines if WHY.search(l)] or lines[-WHY_LINES // 2:]
    return [l[:300] for l in picked[:WHY_LINES]]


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
            failed.append(name + "".join("\n      " + l for l in why(case)))
        elif case.find("skipped") is not None and status != "disabled":
            # ctest reports a case that ended with its skip code, or printed
            # GTEST_SKIP's mark, as not run with a <skipped> element whose
            # message names that (SKIP_RETURN_CODE=77,
            # SKIP_REGULAR_EXPRESSION_MATCHED); one it could not start the
            # same way with the reason ("Fixture dependency failed"), and
            # counts it failed. A disabled one has status "disabled".
            message = case.find("skipped").get("message") or ""
            if message.startswith("SKIP_"):
                counts["skipped"] += 1
            else:
                counts["failed"] += 1
                failed.append(f"{name} (not run: {message})")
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
        part_status = 0
        status_file = os.path.join(folder, junit.replace(".xml", ".status"))
        ran = junit == "native.xml" or os.path.exists(status_file)
        if os.path.exists(status_file):
            with open(status_file, encoding="utf-8") as f:
                part_status = int(f.read().strip() or 0)
        if not os.path.exists(path):
            if ran:
                report.append(f"{title}: no results (the run ended before ctest wrote them)"
                              + (f", exit status {part_status}" if part_status else ""))
                if coverage and os.path.exists(os.path.join(folder, coverage)):
                    with open(os.path.join(folder, coverage), encoding="utf-8") as f:
                        report.extend("  " + l.rstrip() for l in f if l.strip())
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
        if part_status and not failed:
            report.append(f"  failed with exit status {part_status} though no case failed "
                          "(its output above says why: no case matched, a coverage fault)")
            status = 1
    print("\n== Summary of the test command ==")
    for l in report:
        print(l)
    if failures:
        print(f"Failed cases ({len(failures)}):")
        for l in failures:
            print(l)
    elif status:
        print("No case failed, yet a part of the run did (see above).")
    else:
        print("No case failed.")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
