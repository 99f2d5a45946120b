#!/usr/bin/env python3
"""i686-coverage.py <tests.json> <results.xml>

The coverage line of the 32-bit run under qemu-user (tools/i686-emulated.sh).
<tests.json> is `ctest --show-only=json-v1` of the tree, with the run's own
filters; <results.xml> is the run's `--output-junit`. Every case is counted
once: those the run took (label single_thread) as passed, failed, skipped
(ended with qemu-user's shortfall code 77, or skipped by the case itself) or
without a result; those it left out by their label's reason. Peers are not
cases. A case that carries none of the labels was left out without a word:
it is named, and the exit code is 1."""
import json
import re
import sys
import xml.etree.ElementTree as ET

LEFT_OUT = (("starts_threads", "start threads"),
            ("not_under_qemu", "qemu-user cannot run"))
# What qvtest::EndAsSkippedUnderQemuUser prints for QV_QEMU_USER_SHORTFALL.
QEMU_SHORTFALL = re.compile(r"^qemu-user: ", re.M)


def labels_of(test):
    for prop in test.get("properties", []):
        if prop.get("name") == "LABELS":
            return set(prop.get("value") or [])
    return set()


def main(tests_json, results_xml):
    with open(tests_json, encoding="utf-8") as f:
        tests = json.load(f)["tests"]
    cases = {t["name"]: labels_of(t) for t in tests}
    cases = {name: labels for name, labels in cases.items() if "peer" not in labels}

    outcomes = {}
    try:
        results = list(ET.parse(results_xml).getroot().iter("testcase"))
    except (OSError, ET.ParseError) as error:
        print(f"[i686] no results read from {results_xml}: {error}")
        results = []
    for case in results:
        status = case.get("status")
        out = case.findtext("system-out") or ""
        if status == "run":
            outcomes[case.get("name")] = "passed"
        elif status == "fail":
            outcomes[case.get("name")] = "failed"
        elif status == "notrun" and case.find("skipped") is not None:
            outcomes[case.get("name")] = "qemu" if QEMU_SHORTFALL.search(out) else "skip"
        else:
            outcomes[case.get("name")] = "none"

    taken = [name for name, labels in cases.items() if "single_thread" in labels]
    counts = {"passed": 0, "failed": 0, "qemu": 0, "skip": 0, "none": 0}
    for name in taken:
        counts[outcomes.get(name, "none")] += 1
    left = {label: sum(1 for labels in cases.values()
                       if label in labels and "single_thread" not in labels)
            for label, _ in LEFT_OUT}
    named = {label for label, _ in LEFT_OUT} | {"single_thread"}
    unnamed = sorted(name for name, labels in cases.items() if not labels & named)

    skipped = counts["qemu"] + counts["skip"]
    line = (f"[i686] 32-bit cases under qemu-user, of {len(cases)}: "
            f"{counts['passed']} passed, {counts['failed']} failed, "
            f"{skipped} skipped ({counts['qemu']} qemu-user shortfall, code 77; "
            f"{counts['skip']} GTEST_SKIP)")
    if counts["none"]:
        line += f", {counts['none']} without a result"
    left_out = sum(left.values()) + len(unnamed)
    reasons = [f"{left[label]} {what}" for label, what in LEFT_OUT]
    if unnamed:
        reasons.append(f"{len(unnamed)} without a reason")
    line += f"; {left_out} left out ({', '.join(reasons)})"
    print(line)
    for name in unnamed:
        print(f"[i686] left out without a reason: {name} (QV_STARTS_THREADS, "
              "QV_NOT_UNDER_QEMU or qv_plain_test_under_qemu where it is defined)")
    return 1 if unnamed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
