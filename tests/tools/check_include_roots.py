#!/usr/bin/env python3
"""Checks that each product library's include paths reach only the folders its layer may include.

    tests/tools/check_include_roots.py <include paths file> <source folder> <build folder>

The build writes the file: one line per target, "<library>|<its source folder>|<include
directories, ';'-separated>", the directories being the library's own and those of
everything it links. A folder is reachable when one of the directories inside the
source or build tree holds it; check_layers.py says which folders the library's own
folder may include. So the compiler refuses an include the layer check would.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402


def inside(path, folder):
    return os.path.commonpath([path, folder]) == folder


def reachable(directories, trees):
    """The top folders of the layers that the directories hold."""
    found = set()
    for directory in directories:
        directory = os.path.abspath(directory)
        if not any(inside(directory, tree) for tree in trees):
            continue  # system and library headers
        for layer in check_layers.LAYERS:
            if "/" not in layer and os.path.isdir(os.path.join(directory, layer)):
                found.add(layer)
    return found


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    listing, root, build = sys.argv[1:]
    root, build = os.path.realpath(root), os.path.abspath(build)
    faults = []
    checked = 0
    with open(listing, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            library, source, directories = line.rstrip("\n").split("|", 2)
            folder = os.path.relpath(os.path.realpath(source), root)
            allowed = check_layers.ALLOWED.get(folder)
            if allowed is None:
                faults.append(f"{library}: its folder {folder} has no layer")
                continue
            checked += 1
            extra = reachable([d for d in directories.split(";") if d], [root, build]) - allowed
            if extra:
                faults.append(f"{library}: its include paths reach {', '.join(sorted(extra))}, "
                              f"but {folder}/ may include only {', '.join(sorted(allowed))}")
    for fault in faults:
        print(fault)
    if faults or checked == 0:
        print(f"check_include_roots: {len(faults)} fault(s) in {listing}")
        return 1
    print(f"check_include_roots: {checked} libraries reach only their own and lower layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
