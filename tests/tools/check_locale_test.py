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
    # Floating text by std::to_string ("0,500000" under de_DE).
    'std::string s = std::to_string(0.5);',
    'double ratio = Ratio(); auto t = std::to_string(ratio);',
    'auto t = std::to_string(static_cast<double>(n) / 2);',
    'std::wstring w = std::to_wstring(1e3);',
    # A parser reached without a call of its name.
    '#define PARSE_NUMBER strtod',
    'double (*parse)(const char*, char**) = &strtod;',
    'auto parse = std::strtof;',
    # Formats kept for later.
    'constexpr char kFormat[] = "%.2f";',
    'static const std::string_view kFormat = "%g ms";',
    '#define RATIO_FORMAT "%5.1f%%"',
    # Other writers, readers and families; grouped integers ("1.234.567").
    'strfromd(buf, sizeof buf, "%g", v);',
    'double d = wcstod(text, nullptr);',
    'float f = std::wcstof(text, nullptr);',
    'std::snprintf(buf, sizeof buf, "%\'d", n);',
    'syslog(LOG_INFO, "load %f", load);',
    'fwprintf(stderr, L"%.3f", v);',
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
    'int count = 3; auto t = std::to_string(count) + std::to_string(items.size()) + std::to_string(7);',
    'const char* kFormat = "%s took %d ms"; std::string drive = "%WinDrive%\\x";',
]

# A floating name of one function is no floating value in the next.
CLEAN_FILE = '''double Scale(double v) { return v * 2; }

std::string Count(int v) { return std::to_string(v); }
'''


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
            with open(os.path.join(d, "functions.cpp"), "w") as f:
                f.write(CLEAN_FILE)
            os.makedirs(os.path.join(d, "base", "numtext"))
            with open(os.path.join(d, "base", "numtext", "NumberText.cpp"), "w") as f:
                f.write('double d = std::strtod(s, nullptr); std::snprintf(b, 9, "%g", d);\n')
            r = run(d)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(r.stdout, "")

    def test_headers_and_inline_files_are_checked_too(self):
        for name in ("inline.h", "inline.inl"):
            with self.subTest(name=name), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, name), "w") as f:
                    f.write("inline double F(const char* s) { return atof(s); }\n")
                r = run(d)
                self.assertEqual(r.returncode, 1)
                self.assertIn(name + ":1:", r.stdout)


if __name__ == "__main__":
    unittest.main()
