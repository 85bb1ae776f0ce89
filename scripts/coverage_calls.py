"""Reads the gcov counts of the viewer's library after scripts/coverage drove it and reports calls.

coverage_calls.py BUILD SOURCE_DIR [NAME...]: prints each NAME's functions with their calls and writes
every function of SOURCE_DIR (tests left out) that never ran to BUILD/never_run.txt. Exits 1 when a
NAME never ran or was never compiled into the library.
"""

import collections
import json
import os
import pathlib
import re
import subprocess
import sys


def counts(build: pathlib.Path, source_dir: pathlib.Path):
    """(demangled name, file, line) -> calls, and (file, line) -> runs, summed over every unit."""
    calls = collections.Counter()
    lines = collections.Counter()
    for gcno in build.rglob("*.gcno"):
        gcda = gcno.with_suffix(".gcda")
        out = subprocess.run(
            ["gcov", "--json-format", "--stdout", "--demangled-names", "--object-directory", str(gcno.parent),
             str(gcda if gcda.exists() else gcno)],
            capture_output=True, text=True, cwd=build)
        for line in out.stdout.splitlines():
            if not line.startswith("{"):
                continue
            for f in json.loads(line)["files"]:
                path = pathlib.Path(f["file"])
                if not path.is_absolute():
                    path = (build / path).resolve()
                try:
                    rel = path.relative_to(source_dir)
                except ValueError:
                    continue
                if "_test" in rel.name or "test_" in rel.name:
                    continue
                for fn in f["functions"]:
                    key = (fn["demangled_name"], str(rel), fn["start_line"])
                    calls[key] += fn["execution_count"] if gcda.exists() else 0
                for ln in f["lines"]:
                    lines[(str(rel), ln["line_number"])] += ln["count"] if gcda.exists() else 0
    return calls, lines


def qualified(demangled: str) -> str:
    """The name before its parameter list, template arguments kept, ABI tags left out."""
    demangled = demangled.replace("[abi:cxx11]", "")
    depth = 0
    for i, c in enumerate(demangled):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0:
            return demangled[:i]
    return demangled


def main() -> int:
    build, source_dir = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    calls, lines = counts(build, source_dir)
    never = sorted(k for k, n in calls.items() if n == 0)
    (build / "never_run.txt").write_text("".join(f"{f}:{line}: {name}\n" for name, f, line in never))
    print(f"{len(calls)} functions of the viewer compiled, {len(never)} never ran (listed in {build}/never_run.txt)")
    # The library's sources, read once for every name's call sites.
    sources = []
    for path in sorted(source_dir.rglob("*.cpp")):
        if "_test" not in path.name and "test_" not in path.name:
            sources.append((str(path.relative_to(source_dir)), path.read_text(errors="replace").splitlines()))
    status = 0
    for wanted in sys.argv[3:]:
        hits = [(k, n) for k, n in calls.items()
                if qualified(k[0]) == wanted or qualified(k[0]).endswith("::" + wanted)]
        for (name, f, line), n in sorted(hits):
            print(f"{wanted}: {n} calls  {f}:{line}  {name}")
        # Where the library calls it, with how often each line ran: a function of a lower library (not
        # counted here) is reached when a line calling it ran.
        short = wanted.rsplit("::", 1)[-1]
        defined = {(f, line) for (_, f, line), _ in hits}
        call = re.compile(r"\b" + re.escape(short) + r"\s*\(")
        sites = []
        for rel, text_lines in sources:
            for number, text in enumerate(text_lines, 1):
                if call.search(text) and (rel, number) not in defined:
                    if (rel, number) in lines:
                        sites.append((rel, number, lines[(rel, number)]))
        for rel, number, n in sites:
            print(f"{wanted}: called at {rel}:{number}, which ran {n} times")
        if not hits and not sites:
            print(f"{wanted}: not in the library")
        if all(n == 0 for _, n in hits) and all(n == 0 for _, _, n in sites):
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
