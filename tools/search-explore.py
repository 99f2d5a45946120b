#!/usr/bin/env python3
"""search-explore.py --root R --build B [-R regex] [--minutes N] [--runs K]
                     [--case-minutes M] [--jobs J]

The exploring half of tools/search.sh, run inside the tree's Wine session:
each search the corpus files name runs again and again with a new base seed
(QV_SEARCH_EXPLORE=1) until the time box ends, or its count of runs, or the
minutes it may take of its own (a run started is finished), the one
with the fewest runs first, J at a time. A case's peers are started once
for the whole exploration; cases that share a resource lock never run
together. Each run is one ctest call for one case, so each takes its own
base seed.

What a search tried is read from the line testing/search_seed.h prints when
its seeds are done: "[search] <name> base=<B> tried=<N> unit=<U>"."""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

SEARCH_LINE = re.compile(r"^\[search\] (\S+) base=(\d+) tried=(\d+) unit=(.*)$", re.M)
# A setting that replays a seed or a run: QV_SOMETHING_SEED=123 and the like.
REPLAY = re.compile(r"QV_[A-Z0-9_]+=\d+")
# What an input search prints for its failing input: that input alone again.
INPUT_REPLAY = re.compile(r"QV_SEARCH_SEED=\d+ QV_SEARCH_INPUTS=1")


def read_corpora(root):
    folder = os.path.join(root, "testing", "search_corpus")
    searches = []
    for file in sorted(os.listdir(folder)):
        if not file.endswith(".seeds") or file.startswith("harness-"):
            continue
        name = file[: -len(".seeds")]
        case = None
        with open(os.path.join(folder, file), encoding="utf-8") as f:
            for line in f:
                if line.startswith("case "):
                    case = line[5:].strip()
        if case is None:
            sys.exit(f"search.sh: {file} names no case")
        searches.append((name, case))
    return searches


def plain(test_name):
    """"Prefix/Suite.Case/3" is "Suite.Case", as the corpus names it."""
    return re.sub(r"^([A-Za-z0-9_]+/)?([A-Za-z_][A-Za-z0-9_]*)(/[0-9]+)?\.", r"\2.",
                  test_name).split("/")[0]


def properties(test):
    out = {}
    for prop in test.get("properties", []):
        out[prop.get("name")] = prop.get("value")
    return out


def ctest(build, *args, env=None, timeout=None):
    return subprocess.run(["ctest", "--test-dir", build, *args], env=env, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("-R", dest="regex", default="")
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--runs", type=int, default=0)
    parser.add_argument("--case-minutes", type=float, default=0.0)
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    options = parser.parse_args()

    emulated = False
    with open(os.path.join(options.build, "CMakeCache.txt"), encoding="utf-8") as f:
        emulated = "QV_WINE_EMULATED:BOOL=ON" in f.read()

    listing = json.loads(ctest(options.build, "--show-only=json-v1").stdout)
    tests = {t["name"]: properties(t) for t in listing["tests"]}
    by_plain = {}
    for name in tests:
        by_plain.setdefault(plain(name), []).append(name)

    chosen = []  # (ctest name, corpus names)
    left_out = []
    pattern = re.compile(options.regex) if options.regex else None
    cases = {}
    for name, case in read_corpora(options.root):
        if pattern and not (pattern.search(case) or pattern.search(name)):
            continue
        cases.setdefault(case, []).append(name)
    for case, names in sorted(cases.items()):
        found = by_plain.get(case, [])
        if not found:
            sys.exit(f"search.sh: no test of the build is the case {case} "
                     f"(testing/search_corpus/{names[0]}.seeds)")
        for test in found:
            labels = set(tests[test].get("LABELS") or [])
            if emulated and "single_thread" not in labels:
                left_out.append((test, "starts threads or cannot run under qemu-user"))
                continue
            chosen.append((test, names))
    if not chosen:
        sys.exit("search.sh: no search matches" + (f" {options.regex}" if options.regex else ""))

    # The peers the chosen cases need, started once.
    fixtures = set()
    for test, _ in chosen:
        fixtures.update(tests[test].get("FIXTURES_REQUIRED") or [])
    setups = [t for t, p in tests.items() if fixtures & set(p.get("FIXTURES_SETUP") or [])]
    cleanups = [t for t, p in tests.items() if fixtures & set(p.get("FIXTURES_CLEANUP") or [])]

    def exact(names):
        return "^(" + "|".join(re.escape(n) for n in names) + ")$"

    if setups:
        started = ctest(options.build, "-R", exact(setups), "-FA", ".*")
        if started.returncode != 0:
            print(started.stdout)
            sys.exit("search.sh: the peers did not start")

    findings_dir = os.path.join(options.build, "search-findings")
    os.makedirs(findings_dir, exist_ok=True)
    env = dict(os.environ, QV_SEARCH_EXPLORE="1")
    deadline = time.monotonic() + options.minutes * 60
    lock = threading.Lock()
    runs = {test: 0 for test, _ in chosen}
    spent = {test: 0.0 for test, _ in chosen}  # seconds each case has run
    busy = set()
    held_locks = set()
    stats = {}  # corpus name -> {"runs", "tried", "unit", "failures": [...]}
    case_failures = {test: [] for test, _ in chosen}

    def locks_of(test):
        return set(tests[test].get("RESOURCE_LOCK") or [])

    stopping = threading.Event()  # Ctrl-C: no run starts, none is counted

    def pick():
        if stopping.is_set() or time.monotonic() >= deadline:
            return None
        ready = [t for t, _ in chosen
                 if t not in busy and not (locks_of(t) & held_locks)
                 and (options.runs == 0 or runs[t] < options.runs)
                 and (options.case_minutes == 0 or spent[t] < options.case_minutes * 60)]
        if not ready:
            # Done when nothing is running and nothing more may run.
            if not busy and not any(
                    (options.runs == 0 or runs[t] < options.runs)
                    and (options.case_minutes == 0 or spent[t] < options.case_minutes * 60)
                    for t, _ in chosen):
                return None
            return ""
        test = min(ready, key=lambda t: runs[t])
        busy.add(test)
        held_locks.update(locks_of(test))
        runs[test] += 1
        return test

    def run_once(test):
        with tempfile.TemporaryDirectory() as scratch:
            junit = os.path.join(scratch, "run.xml")
            # Whole outputs: ctest keeps only the first KiB of a passed case's
            # by default, and the search's own line comes last.
            done = ctest(options.build, "-R", exact([test]), "-FA", ".*", "--output-junit", junit,
                         "--test-output-size-passed", "67108864",
                         "--test-output-size-failed", "67108864", env=env)
            status, out = "fail", done.stdout
            if done.returncode == -signal.SIGINT:
                return "interrupted", out  # Ctrl-C reached ctest as well
            try:
                case = next(ET.parse(junit).getroot().iter("testcase"))
                status = case.get("status") or "fail"
                out = case.findtext("system-out") or out
            except (OSError, ET.ParseError, StopIteration):
                pass
        return status, out

    def worker():
        while True:
            with lock:
                test = pick()
            if test is None:
                return
            if test == "":
                time.sleep(0.5)
                continue
            began = time.monotonic()
            status, out = run_once(test)
            if status == "interrupted" or stopping.is_set():
                stopping.set()
                return  # the interrupt reached this run too: it found nothing
            with lock:
                spent[test] += time.monotonic() - began
                busy.discard(test)
                held_locks.difference_update(locks_of(test))
                seen = SEARCH_LINE.findall(out)
                for name, base, tried, unit in seen:
                    entry = stats.setdefault(name, {"runs": 0, "tried": 0, "unit": unit,
                                                    "failures": []})
                    entry["runs"] += 1
                    entry["tried"] += int(tried)
                if status == "fail":
                    stamp = time.strftime("%Y%m%d-%H%M%S")
                    bases = "-".join(base for _, base, _, _ in seen) or "nobase"
                    kept = os.path.join(findings_dir, f"{plain(test)}-{bases}-{stamp}.log")
                    with open(kept, "w", encoding="utf-8") as f:
                        f.write(out)
                    # The failing input's own setting where an input search
                    # names one, else the runs' bases, in the order printed.
                    replays = list(dict.fromkeys(INPUT_REPLAY.findall(out)
                                                 or REPLAY.findall(out)))
                    failure_lines = [l.strip() for l in out.splitlines()
                                     if "Failure" in l or "Expected" in l or "Which is" in l
                                     or "Actual" in l or "input of seed" in l][:6]
                    case_failures[test].append((bases, replays, failure_lines, kept))
                elif status not in ("run", "notrun"):
                    case_failures[test].append(("?", [], [f"status {status}"], ""))
                shown = {"fail": "FAILED", "run": "passed", "notrun": "skipped"}.get(status, status)
                print(f"[explore] {test}: run {runs[test]} {shown}"
                      + "".join(f"; {n} tried {t} {u} from base {b}" for n, b, t, u in seen),
                      flush=True)

    print(f"[explore] {len(chosen)} cases, {options.jobs} at a time, for {options.minutes:g} "
          f"minutes{f' or {options.runs} runs each' if options.runs else ''}; "
          f"findings kept in {findings_dir}", flush=True)
    threads = [threading.Thread(target=worker) for _ in range(options.jobs)]
    for t in threads:
        t.start()
    try:
        # A signal may reach any thread: the main one looks now and then.
        while threads:
            threads[0].join(0.5)
            threads = [t for t in threads if t.is_alive()]
    except KeyboardInterrupt:
        stopping.set()
    if stopping.is_set():
        print("\n[explore] interrupted: the runs under way are left out", flush=True)
        for t in threads:
            t.join()

    if cleanups:
        ctest(options.build, "-R", exact(cleanups), "-FA", ".*")

    found = False
    print("\n== Exploring: per search ==")
    for test, names in chosen:
        for name in names:
            entry = stats.get(name)
            if entry is None:
                print(f"{name} ({test}): {runs[test]} runs, no search line seen")
            else:
                print(f"{name} ({test}): {entry['runs']} runs, {entry['tried']} {entry['unit']} tried, "
                      f"{spent[test] / 60:.1f} min")
        for bases, replays, lines, kept in case_failures[test]:
            found = True
            print(f"  FOUND at base {bases}: {' '.join(replays) or '(no replay setting printed)'}")
            for line in lines:
                print(f"    {line}")
            if kept:
                print(f"    output kept as {kept}")
    for test, why in left_out:
        print(f"{test}: left out, {why}")
    if found:
        print("\nA finding is the product's fault or the search model's: mend it, and add the "
              "failing seed with what it found to the search's corpus file in the same commit.")
    return 1 if found else 130 if stopping.is_set() else 0


if __name__ == "__main__":
    sys.exit(main())
