#!/usr/bin/env python3
"""Fails on number conversions that follow the process's locale.

Every Qt program sets the C locale from the environment, so under a locale
with a decimal comma strtod("6.1") reads 6 and printf("%.2f") writes "0,10".
Numbers that cross text go through the number-text unit (src/base/numtext),
which is the one place allowed to convert them itself.

  check-locale.py <folder>...     lists each offending line; exit 1 if any

What counts as locale-dependent:
  - any mention of a floating parser or writer, called or not (a macro or
    a function pointer reaches it just as well): strtod, strtof, strtold,
    atof, wcstod, wcstof, wcstold, std::stod, std::stof, std::stold,
    strfromd, strfromf, strfroml;
  - std::to_string or std::to_wstring of a floating value: a floating
    literal, a cast to a floating type, or a name the file declares
    floating;
  - a floating conversion (%f %F %e %E %g %G %a %A), or any conversion with
    the grouping flag (%'d), in a string literal handed to a printf-,
    scanf- or syslog-family function, kept in a named constant (`= "..."`)
    or in a macro;
  - std::locale::global, or imbue, with anything but the classic locale.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp", ".tcc")
ALLOWED = os.path.join("base", "numtext")

PARSERS = re.compile(
    r"(?<![\w.])(?:std::)?(strtod|strtof|strtold|atof|wcstod|wcstof|wcstold|stod|stof|stold|strfrom[dfl])\b")
FORMAT_CALL = re.compile(
    r"(?<![\w.])(?:std::)?(v?(?:s|sn|f|as|d)?w?printf|v?(?:s|f)?w?scanf|v?syslog)\s*\(")
FLOAT_CONVERSION = re.compile(
    r"%[-+ #0']*(?:\d+|\*)?(?:\.(?:\d+|\*)?)?(?:hh|h|ll|l|L|q|j|z|t)?[fFeEgGaA]"
    r"|%[-+ #0]*'[-+ #0']*(?:\d+|\*)?(?:\.(?:\d+|\*)?)?(?:hh|h|ll|l|L|q|j|z|t)?[diouxX]")
# "%apppath%": a path macro, no conversion.
PATH_MACRO = re.compile(r"%[A-Za-z_]\w{2,}%")
# A literal kept for later: a named constant's initializer, or a macro's body.
KEPT_LITERAL = re.compile(r'(?:=|^[ \t]*#[ \t]*define[ \t]+\w+(?:\([^)]*\))?)[ \t]*' + r'(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"',
                          re.M)
TO_STRING = re.compile(r"(?<![\w.])(?:std::)?(to_w?string)\s*\(")
FLOAT_LITERAL = re.compile(r"(?<![\w.])(?:\d+\.\d*|\.\d+|\d+[eE][-+]?\d+)(?:[eE][-+]?\d+)?[fFlL]?(?![\w.])")
FLOAT_CAST = re.compile(r"\b(?:static_cast\s*<\s*(?:long\s+)?(?:double|float)\s*>|\(\s*(?:long\s+)?(?:double|float)\s*\)|"
                        r"(?:double|float)\s*[({])")
FUNCTION_START = re.compile(r"^[A-Za-z_]", re.M)
FLOAT_DECLARED = re.compile(r"\b(?:double|float)\s*[&*]?\s+(\w+)\s*(?=[=;,)({\[])")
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


def locale_conversion(body):
    """The first locale-dependent conversion of a literal's body, or None."""
    conv = FLOAT_CONVERSION.search(PATH_MACRO.sub("", body.replace("%%", "")))
    return conv.group(0) if conv else None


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
            conv = locale_conversion(lit.group(1))
            if conv:
                found.append((line_of(code, m.start()), f'{m.group(1)} with "{conv}"'))
                break
    for m in KEPT_LITERAL.finditer(code):
        conv = locale_conversion(m.group(1))
        if conv:
            found.append((line_of(code, m.start(1)), f'a format with "{conv}" kept for later'))
    for m in TO_STRING.finditer(code):
        arg = call_arguments(code, m.end() - 1)
        names = set(re.findall(r"(?<![\w.>])[A-Za-z_]\w*", arg))
        # Names declared in the function so far: from its first line (the
        # last one starting in the first column) to the call.
        start = max((s.start() for s in FUNCTION_START.finditer(code, 0, m.start())), default=0)
        floating = set(FLOAT_DECLARED.findall(code, start, m.start()))
        if FLOAT_LITERAL.search(arg) or FLOAT_CAST.search(arg) or names & floating:
            found.append((line_of(code, m.start()), f"{m.group(1)} of a floating value"))
    for m in GLOBAL_LOCALE.finditer(code):
        arg = call_arguments(code, m.end() - 1)
        if not CLASSIC.match(arg):
            found.append((line_of(code, m.start()), m.group(0).rstrip("( ").strip()))
    return sorted(set(found))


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
