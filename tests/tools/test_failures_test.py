#!/usr/bin/env python3
"""The failure summary names each failed test with ctest's reason for it,
and says so when a test printed nothing, after a real ctest run kept as
`./dev test` keeps it; a reason kept from an older run is not given."""
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

SUMMARY = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "test-failures.py")

# name, the test's CMake lines, the reason ctest gives, its last output line
# (None: it printed nothing).
CASES = [
    ("fails", 'add_test(NAME fails COMMAND sh -c "echo wrong answer; exit 3")', "Failed", "wrong answer"),
    ("silent", 'add_test(NAME silent COMMAND sh -c "exit 1")', "Failed", None),
    ("hangs", 'add_test(NAME hangs COMMAND sh -c "echo waiting; exec sleep 600")\n'
              "set_tests_properties(hangs PROPERTIES TIMEOUT 1)", "Timeout", "waiting"),
    ("crashes", 'add_test(NAME crashes COMMAND sh -c "echo about to crash; kill -SEGV $$")', "SEGFAULT",
     "about to crash"),
    ("absent", "add_test(NAME absent COMMAND /no/such/program)", "Not Run", None),
]


class TestFailures(unittest.TestCase):
    def test_each_failed_test_is_named_with_its_reason(self):
        with tempfile.TemporaryDirectory() as work:
            source = pathlib.Path(work, "source")
            tree = pathlib.Path(work, "tree")
            source.mkdir()
            lines = ["cmake_minimum_required(VERSION 3.25)", "project(failures NONE)", "enable_testing()",
                     'add_test(NAME passes COMMAND sh -c "echo fine")']
            lines += [text for _, text, _, _ in CASES]
            (source / "CMakeLists.txt").write_text("\n".join(lines) + "\n")
            subprocess.run(["cmake", "-S", source, "-B", tree], check=True, stdout=subprocess.DEVNULL)
            # Run and kept as ./dev test runs the suite.
            (tree / "Testing" / "Temporary").mkdir(parents=True, exist_ok=True)
            run = subprocess.run(["ctest", "--output-on-failure", "-j", "4"], cwd=tree, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertNotEqual(run.returncode, 0, run.stdout)
            (tree / "Testing" / "Temporary" / "ctest-output.log").write_text(run.stdout)

            summary = subprocess.run([sys.executable, SUMMARY, tree], text=True, stdout=subprocess.PIPE)
            self.assertEqual(summary.returncode, 1, summary.stdout)
            out = summary.stdout
            self.assertIn(f"== failed in {tree}: {len(CASES)}", out)
            self.assertNotIn("passes", out)
            for name, _, reason, last in CASES:
                with self.subTest(name):
                    self.assertIn(f"\n   {name} ({reason})\n", out)
                    if last is None:
                        self.assertRegex(out, rf"\n-- {name} \({re.escape(reason)}\): it printed nothing\n")
                    else:
                        self.assertRegex(out, rf"\n-- {name} \({re.escape(reason)}\) \(its last 1 lines\)\n"
                                              rf"{re.escape(last)}\n")

    def test_a_later_plain_ctest_run_gets_no_reason_of_the_kept_run(self):
        """`./dev test` kept its output; plain ctest then runs again, and the
        test now fails another way (it hangs): the summary gives no reason
        of the older run."""
        with tempfile.TemporaryDirectory() as work:
            source = pathlib.Path(work, "source")
            tree = pathlib.Path(work, "tree")
            source.mkdir()
            (source / "CMakeLists.txt").write_text(
                "cmake_minimum_required(VERSION 3.25)\nproject(failures NONE)\nenable_testing()\n"
                'add_test(NAME flips COMMAND sh -c "test -f hang && exec sleep 600; echo failed; exit 1")\n'
                "set_tests_properties(flips PROPERTIES TIMEOUT 1)\n")
            subprocess.run(["cmake", "-S", source, "-B", tree], check=True, stdout=subprocess.DEVNULL)
            (tree / "Testing" / "Temporary").mkdir(parents=True, exist_ok=True)
            run = subprocess.run(["ctest", "--output-on-failure"], cwd=tree, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            (tree / "Testing" / "Temporary" / "ctest-output.log").write_text(run.stdout)
            self.assertIn("(Failed)", run.stdout)
            summary = subprocess.run([sys.executable, SUMMARY, tree], text=True, stdout=subprocess.PIPE)
            self.assertIn("\n   flips (Failed)\n", summary.stdout)

            (tree / "hang").write_text("")
            again = subprocess.run(["ctest"], cwd=tree, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertIn("(Timeout)", again.stdout)
            summary = subprocess.run([sys.executable, SUMMARY, tree], text=True, stdout=subprocess.PIPE)
            self.assertEqual(summary.returncode, 1, summary.stdout)
            self.assertIn("\n   flips (reason not recorded)\n", summary.stdout)
            self.assertNotIn("Failed", summary.stdout)


if __name__ == "__main__":
    unittest.main()
