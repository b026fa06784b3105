#!/usr/bin/env python3
"""Checks the built deliverables against src/interposed.txt: each exports
exactly the table's exported functions (besides its module entry points and
korvane_* functions), and each exported function is defined, visible, in the
object of the file the table names, with no other C function made visible
there.

Usage: check_interposed.py TABLE OBJECTS(comma-separated) DELIVERABLE...
"""
import subprocess
import sys
from pathlib import PurePath

OWN_PREFIXES = ("PyInit__korvane_", "korvane_")


def read_table(path):
    entries = []
    for line in open(path):
        if line.strip() and not line.startswith("#"):
            name, source, scope = line.split()
            entries.append((name, source, scope))
    return entries


def defined_functions(path, dynamic):
    """Global or weak functions defined in the file, with their visibility."""
    option = "--dyn-syms" if dynamic else "--syms"
    out = subprocess.run(["readelf", "-W", option, path], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 8 or fields[3] != "FUNC" or fields[4] not in ("GLOBAL", "WEAK") or fields[6] == "UND":
            continue
        found[fields[7].split("@")[0]] = fields[5]
    return found


def object_of(source, objects):
    for obj in objects:
        if PurePath(obj).as_posix().endswith("/src/" + source + ".o"):
            return obj
    return None


def main():
    table, objects, deliverables = sys.argv[1], sys.argv[2].split(","), sys.argv[3:]
    entries = read_table(table)
    exported = {name for name, _, scope in entries if scope == "exported"}
    problems = []
    for deliverable in deliverables:
        names = {n for n in defined_functions(deliverable, True) if not n.startswith(OWN_PREFIXES)}
        for name in sorted(exported - names):
            problems.append(f"{deliverable}: does not export {name}")
        for name in sorted(names - exported):
            problems.append(f"{deliverable}: exports {name}, which {table} does not list")
    for source in sorted({source for _, source, _ in entries}):
        obj = object_of(source, objects)
        if obj is None:
            problems.append(f"{source}: no object among the interposer's")
            continue
        visible = {n for n, vis in defined_functions(obj, False).items() if vis == "DEFAULT" and not n.startswith("_Z")}
        listed = {name for name, s, scope in entries if s == source and scope == "exported"}
        for name in sorted(listed - visible):
            problems.append(f"{source}: does not define {name} as an exported function")
        for name in sorted(visible - listed):
            problems.append(f"{source}: exports {name}, which {table} does not list for it")
    for problem in problems:
        print(problem)
    print(f"interposed table: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
