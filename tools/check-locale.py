#!/usr/bin/env python3
"""Fails on number conversions that follow the process's locale.

Every Qt program sets the C locale from the environment, so under a locale
with a decimal comma strtod("6.1") reads 6 and printf("%.2f") writes "0,10".
Numbers that cross text go through the number-text unit (src/base/numtext),
which is the one place allowed to convert them itself.

  check-locale.py <folder>...     lists each offending line; exit 1 if any

What counts as locale-dependent:
  - strtod, strtof, strtold, atof, std::stod, std::stof, std::stold;
  - a floating conversion (%f %F %e %E %g %G %a %A) in a string literal
    handed to a printf- or scanf-family function;
  - std::locale::global, or imbue, with anything but the classic locale.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx")
ALLOWED = os.path.join("base", "numtext")

PARSERS = re.compile(r"(?<![\w.])(?:std::)?(strtod|strtof|strtold|atof|stod|stof|stold)\s*\(")
FORMAT_CALL = re.compile(
    r"(?<![\w.])(?:std::)?(v?(?:s|sn|f|as|d)?printf|v?(?:s|f)?scanf|v?sw?printf|swscanf|wprintf|wscanf)\s*\(")
FLOAT_CONVERSION = re.compile(r"%[-+ #0']*(?:\d+|\*)?(?:\.(?:\d+|\*)?)?(?:hh|h|ll|l|L|q|j|z|t)?[fFeEgGaA]")
GLOBAL_LOCALE = re.compile(r"(?:std::)?locale::global\s*\(|\bimbue\s*\(")
CLASSIC = re.compile(r"^\s*(?:std::)?locale(?:::classic\s*\(\s*\)|\s*\(\s*\)|\s*\(\s*\"C\"\s*\))\s*$")
STRING_LITERAL = re.compile(r'(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"')


def strip_comments(text):
    """Blanks out comments, keeping string literals and line numbers."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def call_arguments(text, open_paren):
    """The text between a call's parenthesis and its partner."""
    depth, i = 0, open_paren
    while i < len(text):
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < len(text) and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return text[open_paren + 1:i]
        i += 1
    return text[open_paren + 1:]


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def check_text(text):
    """(line, what) for every locale-dependent conversion in one source text."""
    code = strip_comments(text)
    found = []
    for m in PARSERS.finditer(code):
        found.append((line_of(code, m.start()), m.group(1)))
    for m in FORMAT_CALL.finditer(code):
        args = call_arguments(code, m.end() - 1)
        for lit in STRING_LITERAL.finditer(args):
            body = lit.group(1).replace("%%", "")
            conv = FLOAT_CONVERSION.search(body)
            if conv:
                found.append((line_of(code, m.start()), f'{m.group(1)} with "{conv.group(0)}"'))
                break
    for m in GLOBAL_LOCALE.finditer(code):
        arg = call_arguments(code, m.end() - 1)
        if not CLASSIC.match(arg):
            found.append((line_of(code, m.start()), m.group(0).rstrip("( ").strip()))
    return sorted(found)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    bad = 0
    for root in argv[1:]:
        for folder, _, files in os.walk(root):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                if ALLOWED in os.path.relpath(path, root) or ALLOWED in path:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for line, what in check_text(text):
                    print(f"{path}:{line}: locale-dependent number conversion ({what}); use numtext")
                    bad += 1
    if bad:
        print(f"{bad} locale-dependent conversion(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
