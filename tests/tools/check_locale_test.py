#!/usr/bin/env python3
"""The locale check finds every planted conversion and passes clean code."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "check-locale.py")

# Each planted line must be reported on its own.
PLANTED = [
    'double d = strtod(text, nullptr);',
    'double d = std::strtod(s.c_str(), &end);',
    'float f = std::strtof(s.c_str(), nullptr);',
    'long double l = strtold(s, 0);',
    'double a = atof(s);',
    'double a = std::stod(s);',
    'float b = std::stof(s);',
    'long double c = std::stold(s);',
    'std::snprintf(buf, sizeof buf, "%.2f", v);',
    'snprintf(buf, n, "%s=%g\\n", k, v);',
    'std::printf("%10.3e", v);',
    'fprintf(stderr,\n   "%d items, %.1f%%", n, p);',
    'std::sscanf(text, "%lf", &v);',
    'sprintf(out, "%A", v);',
    'std::locale::global(std::locale(""));',
    'stream.imbue(std::locale("de_DE.UTF-8"));',
]

CLEAN = [
    'std::string path = "%apppath%\\\\bin";',
    'std::snprintf(buf, sizeof buf, "%s %d %u %x %%f", a, b, c, d);',
    'auto t = numtext::FormatFloat(v, \'f\', 2);',
    'auto v = numtext::ParseFloat(text);',
    'long n = std::strtol(text, nullptr, 10);',
    'unsigned long long u = std::strtoull(text, nullptr, 16);',
    '// strtod would read "6.1" as 6 under a comma locale',
    '/* printf("%f") */ int x = 0;',
    'log("value %.2f is fine in a plain text", 1);',
    'stream.imbue(std::locale::classic());',
    'std::locale::global(std::locale("C"));',
    'obj.mystrtod(x); my_atof(y);',
]


def run(folder):
    return subprocess.run([sys.executable, CHECKER, folder], capture_output=True, text=True)


class LocaleCheck(unittest.TestCase):
    def test_each_planted_conversion_fails_the_check(self):
        for line in PLANTED:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "planted.cpp"), "w") as f:
                    f.write("void f() {\n  " + line + "\n}\n")
                r = run(d)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("planted.cpp:2:", r.stdout)

    def test_clean_code_and_the_number_unit_pass(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "clean.cpp"), "w") as f:
                f.write("void f() {\n" + "\n".join("  " + c for c in CLEAN) + "\n}\n")
            os.makedirs(os.path.join(d, "base", "numtext"))
            with open(os.path.join(d, "base", "numtext", "NumberText.cpp"), "w") as f:
                f.write('double d = std::strtod(s, nullptr); std::snprintf(b, 9, "%g", d);\n')
            r = run(d)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(r.stdout, "")

    def test_a_header_is_checked_too(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "inline.h"), "w") as f:
                f.write("inline double F(const char* s) { return atof(s); }\n")
            r = run(d)
            self.assertEqual(r.returncode, 1)
            self.assertIn("inline.h:1:", r.stdout)


if __name__ == "__main__":
    unittest.main()
