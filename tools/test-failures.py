#!/usr/bin/env python3
"""Repeats, at the end of a test run, what each failed test printed last.

A run of the whole suite prints thousands of lines, and a failure's own
output is far above the end that a log viewer or a CI page shows first.
For each build tree given, this reads the names of the tests that failed in
its last ctest run and prints the tail of their output from ctest's log.

    tools/test-failures.py [--lines N] <build dir> [<build dir> ...]
"""
import argparse
import pathlib
import re
import sys


def failed_tests(tree: pathlib.Path) -> list[str]:
    listing = tree / "Testing" / "Temporary" / "LastTestsFailed.log"
    if not listing.is_file():
        return []
    names = []
    for line in listing.read_text(errors="replace").splitlines():
        number, _, name = line.partition(":")
        if number.strip().isdigit() and name:
            names.append(name)
    return names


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
        names = failed_tests(tree)
        if not names:
            continue
        any_failed = True
        print(f"== failed in {tree}: {len(names)}")
        for name in names:
            print(f"   {name}")
        texts = outputs(tree)
        for name in names:
            tail = texts.get(name, "(no output in the log)\n").splitlines()[-args.lines:]
            print(f"-- {name} (its last {len(tail)} lines)")
            print("\n".join(tail))
    return 1 if any_failed else 0


if __name__ == "__main__":
    sys.exit(main())
