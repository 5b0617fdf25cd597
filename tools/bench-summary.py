#!/usr/bin/env python3
"""Summary of a benchmark run: project / outside-reference ratios.

Reads the JSON files that the benchmark programs of bench/ wrote
(--benchmark_out=<folder>/<program>.json) and prints, for every pair of a
project benchmark and the outside reference it is measured against in the
same run, the ratio of their wall times (below 1: the project is faster).
These are the ratios docs/ARCHITECTURE.md quotes.

usage: bench-summary.py <folder of JSON results>
       bench-summary.py --check <folder of benchmark programs>
         (every pair names benchmarks its program has; the suite runs this)
"""
import json
import pathlib
import subprocess
import sys

# (program, project benchmark, reference benchmark, what is compared).
# Runs pair up by the arguments after the name (".../1000").
PAIRS = [
    ("bigtable_bench", "BM_BigTable_AppendSave", "BM_SQLite_AppendSave",
     "data.db / SQLite: append 20 messages and save (records)"),
    ("bigtable_bench", "BM_BigTable_OpenReadNewest20", "BM_SQLite_OpenReadNewest20",
     "data.db / SQLite: open, newest 20 with a type filter (records)"),
    ("pascal_script_bench", "BM_PascalScript", "BM_Lua54",
     "page scripts / Lua 5.4 (program)"),
    ("vlnative_json_bench", "BM_ModelParseLazy", "BM_NlohmannParseOuterLevel",
     "plug-in JSON / nlohmann: parse keeping the outer level (bytes)"),
    ("vlnative_json_bench", "BM_ModelParseFull", "BM_NlohmannParseRead",
     "plug-in JSON / nlohmann: parse and read all (bytes)"),
    ("vlnative_json_bench", "BM_ModelParseFullFresh", "BM_NlohmannParseFresh",
     "plug-in JSON / nlohmann: parse and read all into fresh memory (bytes)"),
    ("vlnative_json_bench", "BM_ModelSmallObjectsByElement", "BM_NlohmannSmallObjectsByElement",
     "plug-in JSON / nlohmann: 50,000 small objects read element by element"),
    ("vlnative_json_bench", "BM_ModelWriteStrict", "BM_NlohmannDump",
     "plug-in JSON / nlohmann: write (bytes)"),
    ("vlnative_json_bench", "BM_ModelLazyLookup", "BM_NlohmannFullParseLookup",
     "plug-in JSON lazy cut / nlohmann full parse: look a member up (bytes)"),
    ("guide_xml_bench", "BM_Parse_GuideXml", "BM_Parse_Pugixml",
     "guide XML / pugixml: parse (bytes)"),
    ("guide_xml_bench", "BM_Parse_GuideXml", "BM_Parse_Libxml2",
     "guide XML / libxml2: parse (bytes)"),
    ("push_ipc_bench", "BM_PipeRoundTrip", "BM_BareSocketEcho",
     "pipe command / bare socket echo: round trip"),
    ("qpgrant_exchange_bench", "BM_UpgradeExchange", "BM_LibcurlPost",
     "upgrade-server exchange / libcurl in the process: one POST"),
    ("installer_install_bench", "BM_TendrixInstall", "BM_UnzipCopy",
     "product install by Tendrix / unzip -o + cp -a (files/bytes)"),
    ("shell_start_bench", "BM_VantrelStart", "BM_HostaraHostStart",
     "shell start to its page / framework's example host (program)"),
]

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(folder):
    """{program: {benchmark name: wall time in ns}}; labels kept apart."""
    results = {}
    for path in sorted(folder.glob("*.json")):
        try:
            text = path.read_text()
            if not text.strip():
                continue  # a program whose benchmarks were all filtered out
            data = json.loads(text)
        except (OSError, ValueError) as error:
            print(f"  {path.name}: unreadable ({error})")
            continue
        runs = {}
        for run in data.get("benchmarks", []):
            if run.get("run_type", "iteration") != "iteration" or "error_occurred" in run:
                continue
            scale = UNIT_NS.get(run.get("time_unit", "ns"), 1.0)
            runs[run["name"]] = (run["real_time"] * scale, run.get("label", ""))
        results[path.stem] = runs
    return results


def split(name):
    base, _, args = name.partition("/")
    return base, args


# Run settings that Google Benchmark appends to the arguments of a name.
SETTINGS = ("iterations:", "repeats:", "min_time:", "threads:", "real_time", "process_time", "manual_time")


def shown_args(args):
    kept = [a for a in args.split("/") if a and not a.startswith(SETTINGS)]
    return "/".join(kept)


def check(folder):
    """Every benchmark the pairs name exists in its program."""
    missing = []
    listed = {}
    for program, project, reference, _ in PAIRS:
        if program not in listed:
            out = subprocess.run([str(folder / program), "--benchmark_list_tests=true"],
                                 capture_output=True, text=True, check=True).stdout
            listed[program] = {split(line.strip())[0] for line in out.splitlines() if line.strip()}
        for name in (project, reference):
            if name not in listed[program]:
                missing.append(f"{program}: {name}")
    for line in missing:
        print(f"no such benchmark: {line}")
    return 1 if missing else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        return check(pathlib.Path(sys.argv[2]))
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    results = load(pathlib.Path(sys.argv[1]))
    print("\nProject / reference, wall time (below 1: the project is faster)")
    shown = 0
    for program, project, reference, what in PAIRS:
        runs = results.get(program)
        if not runs:
            continue
        cells = []
        for name, (time, label) in runs.items():
            base, args = split(name)
            if base != project:
                continue
            other = runs.get(f"{reference}/{args}" if args else reference)
            if other is None or other[0] <= 0:
                continue
            tag = label or shown_args(args) or "-"
            cells.append(f"{tag} {time / other[0]:.2f}")
        if cells:
            print(f"  {what}: " + ", ".join(cells))
            shown += 1
    if shown == 0:
        print("  (no pairs found: were the benchmarks filtered or did they fail?)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
