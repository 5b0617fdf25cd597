#!/usr/bin/env python3
"""Fails on number conversions that follow the process's locale.

Every Qt program sets the C locale from the environment, so under a locale
with a decimal comma strtod("6.1") reads 6 and printf("%.2f") writes "0,10".
Numbers that cross text go through the number-text unit (src/base/numtext),
which is the one place allowed to convert them itself.

  check-locale.py [--compile-commands <file> | --text-only] <folder>...

lists each offending line of the sources under the folders; exit 1 if any.

Two passes. The text pass reads each source file:
  - any mention of a floating parser or writer, called or not (a macro or
    a function pointer reaches it just as well): strtod, strtof, strtold,
    atof, wcstod, wcstof, wcstold, std::stod, std::stof, std::stold,
    strfromd, strfromf, strfroml;
  - std::to_string or std::to_wstring of a floating literal, a cast to a
    floating type, or a name the function declares floating;
  - a floating conversion (%f %F %e %E %g %G %a %A, positional ones such as
    %1$.2f too), or any conversion with the grouping flag (%'d), in a string
    literal handed to a printf-, scanf- or syslog-family function, kept in
    a named constant (`= "..."`) or anywhere in a macro's body, continuation
    lines included;
  - std::locale::global, or imbue, with anything but the classic locale.

The tree pass reads the syntax tree clang builds (libclang's Python
bindings, Debian's python3-clang-14) of every unit of the compile commands
that lies under the folders, or, without compile commands, of each source
file alone; of what is written under the folders it reports:
  - std::to_string or std::to_wstring whose chosen overload takes a
    floating type, whatever the argument is (a member, a parameter, a
    constant of another scope);
  - a call of a C variadic function (the printf, scanf and syslog families
    and every wrapper declared with `...`) given a floating value, or a
    pointer to one, among its variable arguments, wherever its format
    comes from (a constant, a table, a condition, a function's result);
  - a floating or grouping conversion in a string literal that initializes
    a variable, whatever its form (`= "..."`, `[]{"..."}`, `("...")`, a
    table of formats, a condition between two formats).
Templates (function templates, class templates' members, generic lambdas)
are read as written, not as each use makes them: there std::to_string of a
value whose type the template decides, and a C variadic call given such a
value (a pack, a parameter, a pointer to one, a local declared `auto` or
`decltype(...)` of an expression of one) among its variable arguments, are
reported, as a use with a floating type would print by the locale.
--text-only leaves the tree pass out.
"""
import json
import multiprocessing
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp", ".tcc")
ALLOWED = os.path.join("base", "numtext")

PARSERS = re.compile(
    r"(?<![\w.])(?:std::)?(strtod|strtof|strtold|atof|wcstod|wcstof|wcstold|stod|stof|stold|strfrom[dfl])\b")
FORMAT_CALL = re.compile(
    r"(?<![\w.])(?:std::)?(v?(?:s|sn|f|as|d)?w?printf|v?(?:s|f)?w?scanf|v?syslog)\s*\(")
_ARG = r"(?:\d+\$)?"
_WIDTH = r"(?:\d+|\*(?:\d+\$)?)?"
_PRECISION = r"(?:\.(?:\d+|\*(?:\d+\$)?)?)?"
_LENGTH = r"(?:hh|h|ll|l|L|q|j|z|t)?"
FLOAT_CONVERSION = re.compile(
    "%" + _ARG + r"[-+ #0']*" + _WIDTH + _PRECISION + _LENGTH + "[fFeEgGaA]"
    "|%" + _ARG + r"[-+ #0]*'[-+ #0']*" + _WIDTH + _PRECISION + _LENGTH + "[diouxX]")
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


DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+\w+(?:\([^)\n]*\))?", re.M)


def macro_bodies(code):
    """(start, end) of each macro's body, its continuation lines included."""
    for m in DEFINE.finditer(code):
        end = m.end()
        while True:
            newline = code.find("\n", end)
            if newline < 0:
                end = len(code)
                break
            end = newline
            if not code[:newline].rstrip(" \t").endswith("\\"):
                break
            end = newline + 1
        yield m.end(), end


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
    for start, end in macro_bodies(code):
        for lit in STRING_LITERAL.finditer(code, start, end):
            conv = locale_conversion(lit.group(1))
            if conv:
                found.append((line_of(code, lit.start(1)), f'a format with "{conv}" kept for later'))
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


# ---- The tree pass -----------------------------------------------------------

# Compiler arguments that shape the tree; the rest (warnings as errors,
# optimization, GCC's own switches) is left out.
KEPT_ARGUMENT = re.compile(r"^(?:-[DUI].+|-std=.+|-f(?:PIC|PIE|pic|pie)|-pthread)$")
KEPT_WITH_VALUE = ("-D", "-U", "-I", "-isystem", "-iquote", "-idirafter", "-include")


def load_clang():
    """libclang's Python module, or None when it is not installed."""
    try:
        import clang.cindex as cindex
    except ImportError:
        # Debian's python3-clang-14 installs for the system's Python; this
        # one may be another (a virtual environment, a pyenv build).
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import clang.cindex as cindex
        except ImportError:
            return None
    try:
        cindex.Index.create()
    except Exception:  # the library itself has another name here
        import glob
        found = sorted(glob.glob("/usr/lib/llvm-*/lib/libclang*.so*"))
        if not found:
            return None
        cindex.Config.set_library_file(found[-1])
    # The declarations of an overload set a template leaves unresolved;
    # the Python bindings do not declare these two.
    import ctypes
    lib = cindex.conf.lib
    lib.clang_getNumOverloadedDecls.argtypes = [cindex.Cursor]
    lib.clang_getNumOverloadedDecls.restype = ctypes.c_uint
    lib.clang_getOverloadedDecl.argtypes = [cindex.Cursor, ctypes.c_uint]
    lib.clang_getOverloadedDecl.restype = cindex.Cursor
    return cindex


def unit_arguments(entry):
    """The arguments of one compile command that the tree depends on."""
    import shlex
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, i = [], 1
    while i < len(args):
        a = args[i]
        if a in KEPT_WITH_VALUE and i + 1 < len(args):
            kept += [a, args[i + 1]]
            i += 2
            continue
        if KEPT_ARGUMENT.match(a):
            kept.append(a)
        i += 1
    return kept


_checked = {}


def checked(path, roots):
    """The real path of a file that lies under one of the folders, outside
    the number unit, or None."""
    if path not in _checked:
        real, _checked[path] = os.path.realpath(path), None
        for root in roots:
            rel = os.path.relpath(real, root)
            if rel != os.pardir and not rel.startswith(os.pardir + os.sep):
                if ALLOWED not in rel and ALLOWED not in real:
                    _checked[path] = real
                break
    return _checked[path]


_cindex = None
_walked = set()


def _floating(t):
    t = t.get_canonical()
    while t.kind in (_cindex.TypeKind.CONSTANTARRAY, _cindex.TypeKind.INCOMPLETEARRAY):
        t = t.element_type.get_canonical()
    return t.kind in (_cindex.TypeKind.FLOAT, _cindex.TypeKind.DOUBLE, _cindex.TypeKind.LONGDOUBLE,
                      _cindex.TypeKind.FLOAT128, _cindex.TypeKind.HALF)


def _floating_or_pointer(t):
    t = t.get_canonical()
    if t.kind == _cindex.TypeKind.POINTER:
        return _floating(t.get_pointee())
    return _floating(t)


def _dependent(t):
    """Whether a template decides the type (a parameter's type, an
    expression of one, a local declared `auto` or `decltype(...)` of such an
    expression), or what a pointer or reference of that type points to."""
    K = _cindex.TypeKind
    t = t.get_canonical()
    if t.kind in (K.POINTER, K.LVALUEREFERENCE, K.RVALUEREFERENCE):
        t = t.get_pointee().get_canonical()
    # A deduced `auto` or `decltype` has the deduced type as its canonical
    # type; one that stays `auto` or `decltype(...)` waits for the template.
    return t.kind in (K.DEPENDENT, K.AUTO) or (
        t.kind == K.UNEXPOSED and ("type-parameter-" in t.spelling or t.spelling.startswith("decltype(")))


def _overloads(call):
    """(name, declarations) of the overload set a call in a template names
    and the template leaves unresolved; ("", []) for any other call."""
    K = _cindex.CursorKind
    callee = next(call.get_children(), None)
    if callee is None:
        return "", []
    refs = [callee] if callee.kind == K.OVERLOADED_DECL_REF else [
        c for c in callee.get_children() if c.kind == K.OVERLOADED_DECL_REF]
    if not refs:
        return "", []
    lib = _cindex.conf.lib
    return refs[0].spelling, [lib.clang_getOverloadedDecl(refs[0], i)
                              for i in range(lib.clang_getNumOverloadedDecls(refs[0]))]


def _check_dependent_call(node, found):
    """A call a template leaves unresolved: std::to_string of whatever
    the template decides, and a C variadic function given such a value
    among its variable arguments, could each be floating in one of its
    uses."""
    name, decls = _overloads(node)
    if not decls:
        return
    args = list(node.get_arguments())
    # A name a using-declaration brings in (`using std::to_string;`) shows
    # here as the declaration itself, not as what it names: taken as std's.
    if name in ("to_string", "to_wstring") and any(
            _in_std(d) or d.kind == _cindex.CursorKind.UNEXPOSED_DECL for d in decls):
        if args and _dependent(args[0].type):
            found.add((node.location.line, f"{name} of a value whose type a template decides"))
        return
    fixed = None
    for decl in decls:
        t = decl.type.get_canonical()
        if decl.kind == _cindex.CursorKind.FUNCTION_DECL and t.kind == _cindex.TypeKind.FUNCTIONPROTO \
                and t.is_function_variadic():
            n = len(list(t.argument_types()))
            fixed = n if fixed is None else min(fixed, n)
    if fixed is not None and any(_dependent(a.type) for a in args[fixed:]):
        found.add((node.location.line, f"{name} with an argument whose type a template decides"))


def _in_std(decl):
    parent = decl.semantic_parent
    while parent is not None and parent.kind != _cindex.CursorKind.TRANSLATION_UNIT:
        if parent.kind == _cindex.CursorKind.NAMESPACE and parent.spelling == "std":
            return True
        parent = parent.semantic_parent
    return False


def _function_type(call):
    """The prototype a call goes through, or None."""
    ref = call.referenced
    if ref is None:
        return None, ""
    t = ref.type.get_canonical()
    if t.kind in (_cindex.TypeKind.POINTER, _cindex.TypeKind.LVALUEREFERENCE):
        t = t.get_pointee().get_canonical()
    if t.kind != _cindex.TypeKind.FUNCTIONPROTO:
        return None, ""
    return t, ref.spelling


def _literals(node):
    """The string literals of an initializer, not those of a lambda's body."""
    K = _cindex.CursorKind
    stack = [node]
    while stack:
        n = stack.pop()
        if n.kind == K.STRING_LITERAL:
            yield n
            continue
        if n.kind in (K.LAMBDA_EXPR, K.COMPOUND_STMT):
            continue
        stack.extend(n.get_children())


def _check_node(node, found):
    K = _cindex.CursorKind
    if node.kind == K.CALL_EXPR:
        ftype, name = _function_type(node)
        if ftype is None:
            _check_dependent_call(node, found)
            return
        params = list(ftype.argument_types())
        if name in ("to_string", "to_wstring") and params and _floating(params[0]) and _in_std(node.referenced):
            found.add((node.location.line, f"{name} of a floating value"))
        elif ftype.is_function_variadic():
            for arg in list(node.get_arguments())[len(params):]:
                if _floating_or_pointer(arg.type):
                    found.add((node.location.line, f"{name} with a floating argument"))
                    break
                if _dependent(arg.type):
                    found.add((node.location.line, f"{name} with an argument whose type a template decides"))
                    break
    elif node.kind == K.VAR_DECL:
        for child in node.get_children():
            for lit in _literals(child):
                for body in STRING_LITERAL.findall(lit.spelling):
                    conv = locale_conversion(body)
                    if conv:
                        found.add((lit.location.line, f'a format with "{conv}" kept for later'))
                        break


def _walk(cursor, roots, found):
    """Checks every declaration of a checked file below a cursor."""
    K = _cindex.CursorKind
    for top in cursor.get_children():
        where = top.location.file
        if where is None:
            continue
        path = checked(where.name, roots)
        if path is None:
            continue
        key = (path, top.extent.start.offset, top.extent.end.offset, top.kind)
        if key in _walked:
            continue
        _walked.add(key)
        if top.kind in (K.NAMESPACE, K.LINKAGE_SPEC, K.UNEXPOSED_DECL):
            _walk(top, roots, found)
            continue
        into = found.setdefault(path, set())
        for node in top.walk_preorder():
            _check_node(node, into)


def _errors(tu):
    return any(d.severity >= _cindex.Diagnostic.Error for d in tu.diagnostics)


def _parse(index, path, args, prefix, alone):
    """(the unit's tree, whether clang read it without an error)."""
    if prefix:
        tu = index.parse(path, args=args + ["-w", "-include-pch", prefix])
        # A unit the shared prefix does not suit (a macro it defines
        # before a library header, say) is read without it; a batch is
        # split first.
        if not _errors(tu) or not alone:
            return tu, not _errors(tu)
    tu = index.parse(path, args=args + ["-w"])
    return tu, not _errors(tu)


def _first_error_unit(tu, paths):
    """The index in paths of the unit whose text (or a header it was the
    first to include) holds the unit's first error; 0 when none does."""
    error = next((d for d in tu.diagnostics if d.severity >= _cindex.Diagnostic.Error), None)
    if error is None or error.location.file is None:
        return 0
    where = os.path.realpath(error.location.file.name)
    units = [os.path.realpath(p) for p in paths]
    owner, unit = {}, -1
    for inclusion in tu.get_includes():
        name = os.path.realpath(inclusion.include.name)
        if inclusion.depth == 1 and name in units:
            unit = units.index(name)
            owner.setdefault(name, unit)
        elif unit >= 0:
            owner.setdefault(name, unit)
    return owner.get(where, 0)


def check_unit(job):
    """(findings by file, files the units read, problems) of a batch of
    units with the same arguments, read as one unit that includes them all
    (the headers they share are then read once). A batch clang cannot read
    as one (two units defining the same name, say) is read again in two
    parts, split before the unit where the first error lies, down to single
    units."""
    global _cindex
    paths, args, roots, prefix, scratch = job
    if _cindex is None:
        _cindex = load_clang()
    index = _cindex.Index.create()
    if len(paths) == 1:
        main = paths[0]
    else:
        fd, main = tempfile.mkstemp(suffix=os.path.splitext(paths[0])[1], prefix="batch-", dir=scratch)
        with os.fdopen(fd, "w") as f:
            f.writelines('#include "%s"\n' % p.replace("\\", "\\\\").replace('"', '\\"') for p in paths)
    try:
        tu, clean = _parse(index, main, args, prefix, len(paths) == 1)
    except _cindex.TranslationUnitLoadError as e:
        tu, clean, failure = None, False, e
    if not clean:
        if len(paths) > 1:
            at = _first_error_unit(tu, paths) if tu is not None else len(paths) // 2
            at = max(at, 1)
            found, read, problems = {}, [], []
            for part in (paths[:at], paths[at:]):
                f, r, p = check_unit((part, args, roots, prefix, scratch))
                for path, items in f.items():
                    found.setdefault(path, set()).update(items)
                read += r
                problems += p
            return found, read, problems
        # A unit with errors of its own is still walked (what clang did
        # read is checked); one it could not read at all is reported.
        if tu is None:
            return {}, [], [f"{main}: clang could not read it ({failure})"]
    found = {}
    _walk(tu.cursor, roots, found)
    read = [os.path.realpath(i.include.name) for i in tu.get_includes()]
    read += [os.path.realpath(p) for p in paths]
    return found, read, []


# Units with the same compile arguments share a precompiled prefix of the
# library headers they include, from this many units on: clang then reads
# those headers once for the group instead of once per unit (most of the
# time of a unit). The prefix holds only headers that may come first in any
# unit: the standard library's, Qt's class and module headers, nlohmann's
# and fmt's; C, system and X11 headers (X11 defines None and Bool) stay
# where the unit has them.
PREFIX_FROM_UNITS = 3
PREFIX_HEADER = re.compile(r"[a-z_]+|Q[A-Za-z]+|(?:nlohmann|fmt)/[\w/]+\.h(?:pp)?")
LIBRARY_INCLUDE = re.compile(r"^[ \t]*#[ \t]*include[ \t]*<([^>]+)>", re.M)


def prefix_compiler(cindex):
    """The clang driver of the same version as libclang (a precompiled
    header is read only by its own version), or None."""
    import shutil
    version = re.search(r"libclang-(\d+)", str(getattr(cindex.conf.lib, "_name", "")))
    if version is None:
        return None
    return shutil.which(f"clang++-{version.group(1)}") or shutil.which(
        "clang++", path=f"/usr/lib/llvm-{version.group(1)}/bin")


def build_prefix(job):
    """Precompiles one group's prefix; its path, or None when it failed."""
    import subprocess
    compiler, header, args, out = job
    r = subprocess.run([compiler, "-x", "c++-header", *args, "-w", header, "-o", out],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out if r.returncode == 0 else None


def with_prefixes(jobs, scratch, workers, cindex):
    """The jobs, each unit of a group of PREFIX_FROM_UNITS or more units
    with the same arguments given the group's precompiled prefix."""
    compiler = prefix_compiler(cindex)
    if compiler is None:
        return jobs
    groups = {}
    for job in jobs:
        groups.setdefault(tuple(job[1]), []).append(job[0])
    builds = []
    for n, (args, paths) in enumerate(groups.items()):
        if len(paths) < PREFIX_FROM_UNITS:
            continue
        names = set()
        for path in paths:
            with open(path, encoding="utf-8", errors="replace") as f:
                names.update(h for h in LIBRARY_INCLUDE.findall(f.read()) if PREFIX_HEADER.fullmatch(h))
        if names:
            header = os.path.join(scratch, f"prefix{n}.h")
            with open(header, "w") as f:
                f.writelines(f"#include <{name}>\n" for name in sorted(names))
            builds.append((compiler, header, list(args), header + ".pch"))
    prefixes = {}
    if builds:
        with multiprocessing.Pool(min(workers, len(builds))) as pool:
            for build, built in zip(builds, pool.imap(build_prefix, builds)):
                prefixes[tuple(build[2])] = built
    return [(path, args, roots, prefixes.get(tuple(args))) for path, args, roots, _ in jobs]


def check_trees(roots, sources, compile_commands):
    """(file, line, what) of the tree pass over the sources under roots."""
    cindex = load_clang()
    if cindex is None:
        raise RuntimeError("libclang's Python bindings are missing: install python3-clang-14")
    roots = [os.path.realpath(r) for r in roots]
    jobs, generic = [], ["-x", "c++", "-std=c++20"]
    if compile_commands:
        with open(compile_commands) as f:
            entries = json.load(f)
        include_dirs = []
        for entry in entries:
            path = checked(os.path.join(entry.get("directory", ""), entry["file"]), roots)
            if path is None:
                continue
            args = unit_arguments(entry)
            jobs.append((path, args, roots, None))
            for i, a in enumerate(args):
                if a in ("-I", "-isystem") and args[i + 1] not in include_dirs:
                    include_dirs += [a, args[i + 1]]
                elif a.startswith("-std="):
                    generic[2] = a
        generic += include_dirs
    else:
        generic += [a for r in roots for a in ("-I", r)]
    found, read, problems = {}, set(), []

    def collect(results):
        for by_file, files, unit_problems in results:
            for path, items in by_file.items():
                found.setdefault(path, set()).update(items)
            read.update(files)
            problems.extend(unit_problems)

    workers = max(1, len(os.sched_getaffinity(0)))
    with tempfile.TemporaryDirectory(prefix="check-locale-") as scratch:
        if jobs:
            jobs = with_prefixes(jobs, scratch, workers, cindex)
            batches = in_batches(jobs, scratch)
            with multiprocessing.Pool(min(workers, len(batches))) as pool:
                collect(pool.imap_unordered(check_unit, batches))
        # Files no unit reads (a header nothing includes, a folder without
        # compile commands) are read alone.
        rest = [([os.path.realpath(p)], generic, roots, None, scratch)
                for p in sources if os.path.realpath(p) not in read]
        if rest:
            with multiprocessing.Pool(min(workers, len(rest))) as pool:
                collect(pool.imap_unordered(check_unit, rest))
    return found, problems


# Units with the same arguments (as a rule, neighbours of one library or
# program) are read together, this many at a time, as the sanitizer build
# compiles them: most of a unit's time goes to the project headers it shares
# with its neighbours.
BATCH_UNITS = 8


def in_batches(jobs, scratch):
    """The jobs as batches of up to BATCH_UNITS units with the same
    arguments, prefix and language, in the order they came."""
    groups = {}
    for path, args, roots, prefix in jobs:
        key = (tuple(args), prefix, os.path.splitext(path)[1])
        groups.setdefault(key, []).append(path)
    batches = []
    for (args, prefix, _), paths in groups.items():
        for at in range(0, len(paths), BATCH_UNITS):
            batches.append((paths[at:at + BATCH_UNITS], list(args), jobs[0][2], prefix, scratch))
    return batches


def source_files(roots):
    for root in roots:
        for folder, _, files in os.walk(root):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                if ALLOWED in os.path.relpath(path, root) or ALLOWED in path:
                    continue
                yield path


def main(argv):
    args = argv[1:]
    compile_commands, tree = None, True
    if args[:1] == ["--compile-commands"] and len(args) >= 2:
        compile_commands, args = args[1], args[2:]
    elif args[:1] == ["--text-only"]:
        tree, args = False, args[1:]
    if not args or any(a.startswith("--") for a in args):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    sources = list(source_files(args))
    reports, problems = {}, []
    for path in sources:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        reports[path] = set(check_text(text))
    if tree:
        try:
            found, problems = check_trees(args, sources, compile_commands)
        except RuntimeError as e:
            print(e, file=sys.stderr)
            return 2
        # A unit clang cannot read is a unit left unchecked.
        for problem in problems:
            print(problem, file=sys.stderr)
        for path in sources:
            reports[path] |= found.get(os.path.realpath(path), set())
    bad = 0
    for path in sources:
        for line, what in sorted(reports[path]):
            print(f"{path}:{line}: locale-dependent number conversion ({what}); use numtext")
            bad += 1
    if bad:
        print(f"{bad} locale-dependent conversion(s)", file=sys.stderr)
    return 1 if bad or problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
