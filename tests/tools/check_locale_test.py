#!/usr/bin/env python3
"""The locale check finds every planted conversion and passes clean code."""
import json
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

# Whole files, each with its use; read by the compiler, they fail the check
# on each listed line. (Planted alone, the text rules pass most of them.)
TREE_PLANTED = [
    ("a double declared beside another",
     """#include <string>
std::string Range() {
  double lo = 0.25, hi = 0.75;
  return std::to_string(hi) + (lo < hi ? "" : "!");
}
""", [4]),
    ("a constant of the file, used in a function",
     """#include <string>
constexpr double kRatio = 0.5;

std::string Ratio() { return std::to_string(kRatio); }
""", [4]),
    ("a floating member",
     """#include <string>
struct Stats { double mean = 0; };
std::string Mean(const Stats &s) { return std::to_string(s.mean); }
""", [3]),
    ("a member in an out-of-line method",
     """#include <string>
class Gauge {
 public:
  std::string Text() const;
 private:
  double level_ = 1.5;
};
std::string Gauge::Text() const {
  return std::to_wstring(level_).empty() ? "" : std::to_string(level_);
}
""", [9]),
    ("a reference and a pointer parameter",
     """#include <string>
std::string Both(const double &value, const double *p) {
  return std::to_string(value) +
         std::to_string(*p);
}
""", [3, 4]),
    ("a format array braced, a format string constructed",
     """#include <cstdio>
#include <string>
constexpr char kFormat[]{"%.2f"};
const std::string kLongFormat("%.2f");
void Write(char *b, double v) {
  std::snprintf(b, 16, kFormat, v);
  std::snprintf(b, 16, kLongFormat.c_str(), v);
}
""", [3, 4, 6, 7]),
    ("a macro continued on the next line",
     """#include <cstdio>
#define SIZE_FORMAT \\
  "%.2f MB"
void Size(char *b, double mb) { std::snprintf(b, 16, SIZE_FORMAT, mb); }
""", [3, 4]),
    ("a positional conversion",
     """#include <cstdio>
void Write(char *b, double v) {
  std::snprintf(b, 16, "%1$.2f", v);
}
""", [3]),
    ("a table of formats",
     """#include <cstdio>
const char* const kFormats[] = {"%d", "%.1f"};
void Show(double v) { std::printf(kFormats[1], v); }
""", [2, 3]),
    ("a format chosen by a condition",
     """#include <cstdio>
void Show(bool big, double size) {
  const char *format = big ? "%.1f GB" : "%.0f MB";
  std::printf(format, size);
}
""", [3, 4]),
    ("a format returned by a function",
     """#include <cstdio>
const char *SizeFormat(bool big) { return big ? "%.1f GB" : "%.0f MB"; }
void Show(bool big, double size) {
  std::printf(SizeFormat(big), size);
}
""", [4]),
    ("a variadic wrapper of syslog",
     """#include <cstdarg>
#include <syslog.h>
void Note(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(LOG_INFO, format, args);
  va_end(args);
}
void Load(float load) { Note(nullptr, 1, load); }
""", [9]),
    # Templates are read as written: a value whose type the template
    # decides, printed with "0,500000" or "1,50 MB" by a floating use.
    ("a function template used with a double",
     """#include <string>
template <class T> std::string AsText(T v) { return std::to_string(v); }
std::string Half() { return AsText(0.5); }
""", [2]),
    ("a generic lambda",
     """#include <string>
std::string Half() {
  auto text = [](auto v) { return std::to_string(v); };
  return text(0.5);
}
""", [3]),
    ("a class template's member",
     """#include <string>
template <class T> class Level {
 public:
  explicit Level(T v) : v_(v) {}
  std::string Text() const {
    return std::to_string(v_);
  }
 private:
  T v_;
};
std::string Half() { return Level<double>(0.5).Text(); }
""", [6]),
    ("a variadic template handing its pack to snprintf",
     """#include <cstdio>
#include <string>
template <class... A> std::string Format(const char *format, A... args) {
  char b[32];
  std::snprintf(b, sizeof b, format, args...);
  return b;
}
std::string Size(double mb) { return Format("%.2f MB", mb); }
""", [5]),
    # A local declared `auto` or `decltype(...)` of a value the template
    # decides takes that value's type.
    ("an auto local in a function template",
     """#include <string>
template <class T> std::string AsText(T x) {
  auto v = x;
  const auto &r = x;
  return std::to_string(v) + std::to_string(r);
}
std::string Half() { return AsText(0.5); }
""", [5]),
    ("a decltype local in a function template handed to a variadic call",
     """#include <cstdio>
#include <string>
template <class T> std::string AsText(const char *format, T x) {
  decltype(x * 2) twice = x * 2;
  char b[32];
  std::snprintf(b, sizeof b, format, twice);
  return std::to_string(twice) + b;
}
std::string Size(double mb) { return AsText("%.2f MB", mb); }
""", [6, 7]),
    ("a scanf reading into a floating variable",
     """#include <cstdio>
const char *ReadFormat() { return "%lf"; }
double Read(const char *text) {
  double v = 0;
  std::sscanf(text, ReadFormat(), &v);
  return v;
}
""", [5]),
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

# What the compiler shows not to be floating.
CLEAN_TREE = """#include <cstdio>
#include <string>
#include <syslog.h>
void Note(const char *format, ...);
std::string Text(double v);
struct Counts { long total = 0; unsigned long long bytes = 0; };
const char *const kFormats[] = {"%d", "%s", "%%f", "%apppath%"};
std::string Show(const Counts &c, int n, const char *name) {
  std::printf("%d %s %ld", n, name, c.total);
  syslog(LOG_INFO, "%llu bytes", c.bytes);
  Note("%d", n);
  char b[16];
  std::snprintf(b, sizeof b, "%d", static_cast<int>(c.total * 1.5));
  return std::to_string(c.total) + std::to_string(c.bytes) + std::to_string(n) + Text(0.5) + b;
}
// In a template, what its parameters do not decide.
template <class T> std::string SizeOf(const T &, int n) {
  std::printf("%d %zu", n, sizeof(T));
  const auto size = sizeof(T);
  decltype(n) twice = n * 2;
  return std::to_string(sizeof(T)) + std::to_string(n) + std::to_string(size) + std::to_string(twice);
}
"""

# A floating name of one function is no floating value in the next.
CLEAN_FILE = '''double Scale(double v) { return v * 2; }

std::string Count(int v) { return std::to_string(v); }
'''


def run(folder):
    return subprocess.run([sys.executable, CHECKER, folder], capture_output=True, text=True)


def run_apart(texts):
    """(result, lines reported per file) of one run over a folder holding each
    text as a file of its own: the checker reads a file no other includes
    alone, so each file's lines are what it reports of that text alone."""
    with tempfile.TemporaryDirectory() as d:
        names = []
        for i, text in enumerate(texts):
            names.append(f"planted{i:02d}.cpp")
            with open(os.path.join(d, names[-1]), "w") as f:
                f.write(text)
        r = run(d)
    reported = {name: set() for name in names}
    for line in r.stdout.splitlines():
        path, number = line.split(":")[:2]
        reported.setdefault(os.path.basename(path), set()).add(int(number))
    return r, [reported[name] for name in names]


class LocaleCheck(unittest.TestCase):
    def test_each_planted_conversion_fails_the_check(self):
        r, reported = run_apart(["void f() {\n  " + line + "\n}\n" for line in PLANTED])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        for line, lines in zip(PLANTED, reported):
            with self.subTest(line=line):
                self.assertIn(2, lines, r.stdout)

    def test_clean_code_and_the_number_unit_pass(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "clean.cpp"), "w") as f:
                f.write("void f() {\n" + "\n".join("  " + c for c in CLEAN) + "\n}\n")
            with open(os.path.join(d, "functions.cpp"), "w") as f:
                f.write(CLEAN_FILE)
            with open(os.path.join(d, "counts.cpp"), "w") as f:
                f.write(CLEAN_TREE)
            os.makedirs(os.path.join(d, "base", "numtext"))
            with open(os.path.join(d, "base", "numtext", "NumberText.cpp"), "w") as f:
                f.write('double d = std::strtod(s, nullptr); std::snprintf(b, 9, "%g", d);\n')
            with open(os.path.join(d, "base", "numtext", "Floating.cpp"), "w") as f:
                f.write('#include <string>\nstd::string F(double v) { return std::to_string(v); }\n')
            r = run(d)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(r.stdout, "")

    def test_each_file_the_compiler_shows_floating_fails_the_check(self):
        r, reported = run_apart([text for _, text, _ in TREE_PLANTED])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        for (what, _, lines), found in zip(TREE_PLANTED, reported):
            with self.subTest(what=what):
                self.assertEqual(sorted(found), lines, r.stdout)

    def test_units_are_read_with_their_compile_commands(self):
        # The header that makes `mean` floating lies outside the checked
        # folder: only the unit's own include path finds it. A header no
        # unit includes is read alone.
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "include"))
            os.makedirs(os.path.join(d, "src"))
            with open(os.path.join(d, "include", "Stats.h"), "w") as f:
                f.write("struct Stats { double mean = 0; };\n")
            with open(os.path.join(d, "src", "Show.cpp"), "w") as f:
                f.write('#include <string>\n#include "Stats.h"\n'
                        "std::string Show(const Stats &s) { return std::to_string(s.mean); }\n")
            with open(os.path.join(d, "src", "Alone.h"), "w") as f:
                f.write("#include <string>\nstruct Level { float value = 0; };\n"
                        "inline std::string Alone(const Level &l) { return std::to_string(l.value); }\n")
            commands = os.path.join(d, "compile_commands.json")
            with open(commands, "w") as f:
                json.dump([{"directory": d, "file": os.path.join(d, "src", "Show.cpp"),
                            "command": f"c++ -I{d}/include -Wall -Werror -Wshadow=local -std=c++20 "
                                       f"-o Show.o -c {d}/src/Show.cpp"}], f)
            r = subprocess.run([sys.executable, CHECKER, "--compile-commands", commands,
                                os.path.join(d, "src")], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("Show.cpp:3:", r.stdout)
            self.assertIn("Alone.h:3:", r.stdout)

    def test_units_that_share_their_arguments_are_each_checked(self):
        # Three or more units with one set of arguments are read after a
        # shared precompiled prefix of their library headers, and together,
        # as one unit that includes them. Two of them give one name of their
        # own two meanings, as units of one program may: read as one unit,
        # the second would take the first's integer type; each is read with
        # its own.
        units = {
            "ValueA.cpp": "#include <string>\nnamespace { using Value = int; }\n"
                          "std::string A(Value v) { return std::to_string(v); }\n",
            "ValueB.cpp": "#include <string>\nnamespace { using Value = double; }\n"
                          "std::string B(Value v) {\n  return std::to_string(v);\n}\n",
            "Show.cpp": '#include <string>\n#include "Stats.h"\n'
                        "std::string Show(const Stats &s) { return std::to_string(s.mean); }\n",
            "Put.cpp": "#include <cstdio>\n#include <string>\n"
                       "void Put(char *b, const std::string &f, double v) {\n"
                       "  std::snprintf(b, 8, f.c_str(), v); }\n",
            "Kept.cpp": "#include <vector>\nconst char *const kFormats[] = {\"%d\",\n \"%.1f\"};\n",
            "Clean.cpp": "#include <string>\n#include <vector>\n"
                         "std::string Count(const std::vector<int> &v) { return std::to_string(v.size()); }\n",
        }
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "include"))
            os.makedirs(os.path.join(d, "src"))
            with open(os.path.join(d, "include", "Stats.h"), "w") as f:
                f.write("struct Stats { double mean = 0; };\n")
            entries = []
            for name, text in units.items():
                path = os.path.join(d, "src", name)
                with open(path, "w") as f:
                    f.write(text)
                entries.append({"directory": d, "file": path,
                                "command": f"c++ -I{d}/include -std=c++20 -o {name}.o -c {path}"})
            commands = os.path.join(d, "compile_commands.json")
            with open(commands, "w") as f:
                json.dump(entries, f)
            r = subprocess.run([sys.executable, CHECKER, "--compile-commands", commands,
                                os.path.join(d, "src")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        reported = sorted(os.path.basename(line.split(":")[0]) + ":" + line.split(":")[1]
                          for line in r.stdout.splitlines())
        self.assertEqual(reported, ["Kept.cpp:3", "Put.cpp:4", "Show.cpp:3", "ValueB.cpp:4"],
                         r.stdout + r.stderr)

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
