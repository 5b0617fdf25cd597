#!/usr/bin/env python3
"""Repeats, at the end of a test run, what each failed test printed last.

A run of the whole suite prints thousands of lines, and a failure's own
output is far above the end that a log viewer or a CI page shows first.
For each build tree given, this reads the names of the tests that failed in
its last ctest run and prints each with ctest's reason (Failed, Timeout,
SEGFAULT, Not Run, ...: from ctest's output, which `./dev test` keeps in
Testing/Temporary/ctest-output.log, when that is the output of the same
run; else "reason not recorded") and the tail of its output from ctest's
log.

    tools/test-failures.py [--lines N] <build dir> [<build dir> ...]
"""
import argparse
import pathlib
import re
import sys


def failed_tests(tree: pathlib.Path) -> list[tuple[str, str]]:
    """The number and name of each test that failed in the last run."""
    listing = tree / "Testing" / "Temporary" / "LastTestsFailed.log"
    if not listing.is_file():
        return []
    tests = []
    for line in listing.read_text(errors="replace").splitlines():
        number, _, name = line.partition(":")
        if number.strip().isdigit() and name:
            tests.append((number.strip(), name))
    return tests


def statuses(tree: pathlib.Path, tests: list[tuple[str, str]]) -> dict[str, str]:
    """Why each test failed, by test number, from the list that closes
    ctest's output ("  12 - name (Timeout)"), when that output is of the run
    whose failures `tests` are: written no earlier than ctest's list of them
    and naming the same tests. (A later plain `ctest` leaves the kept output
    of an earlier run, whose reasons are not this run's.)"""
    output = tree / "Testing" / "Temporary" / "ctest-output.log"
    listing = tree / "Testing" / "Temporary" / "LastTestsFailed.log"
    if not output.is_file() or output.stat().st_mtime_ns < listing.stat().st_mtime_ns:
        return {}
    found = {}
    names = {}
    listed = False
    for line in output.read_text(errors="replace").splitlines():
        if line.startswith("The following tests FAILED:"):
            listed = True
            continue
        m = re.match(r"^\s+(\d+) - (.*) \(([^()]*)\)$", line) if listed else None
        if m:
            names[m.group(1)] = m.group(2)
            found[m.group(1)] = m.group(3)
    if names != dict(tests):
        return {}
    return found


def outputs(tree: pathlib.Path) -> dict[str, str]:
    """Each test's output in the tree's last run, by test name."""
    log = tree / "Testing" / "Temporary" / "LastTest.log"
    if not log.is_file():
        return {}
    text = log.read_text(errors="replace")
    found = {}
    block = re.compile(r"^\d+/\d+ Test: (?P<name>.*?)\n.*?^Output:\n-+\n(?P<out>.*?)^<end of output>",
                       re.M | re.S)
    for m in block.finditer(text):
        found[m.group("name")] = m.group("out")
    return found


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, default=40)
    parser.add_argument("trees", nargs="+", type=pathlib.Path)
    args = parser.parse_args()
    any_failed = False
    for tree in args.trees:
        tests = failed_tests(tree)
        if not tests:
            continue
        any_failed = True
        why = statuses(tree, tests)
        shown = {number: f"{name} ({why.get(number, 'reason not recorded')})" for number, name in tests}
        print(f"== failed in {tree}: {len(tests)}")
        for number, _ in tests:
            print(f"   {shown[number]}")
        texts = outputs(tree)
        for number, name in tests:
            if name not in texts:
                print(f"-- {shown[number]}: no output in the log")
                continue
            tail = texts[name].splitlines()[-args.lines:]
            if not tail:
                print(f"-- {shown[number]}: it printed nothing")
                continue
            print(f"-- {shown[number]} (its last {len(tail)} lines)")
            print("\n".join(tail))
    return 1 if any_failed else 0


if __name__ == "__main__":
    sys.exit(main())
