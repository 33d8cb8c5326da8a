#!/usr/bin/env python3
"""Runs check_layers.py on small planted trees: what it must pass and what it must refuse."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

# (name, files of the tree, expected exit status, text the output must hold)
CASES = [
    ("own and lower layers", {"session/a.hpp": "", "webui/b.cpp": '#include "session/a.hpp"\n'},
     0, "2 files include only"),
    ("upward include", {"webui/b.hpp": "", "session/a.cpp": '#include "webui/b.hpp"\n'},
     1, "session/a.cpp:1: includes webui/b.hpp"),
    ("unlisted top folder", {"session/a.cpp": "", "newpart/c.cpp": ""},
     1, "newpart/c.cpp: lies in no listed folder"),
    ("unlisted test folder", {"session/a.cpp": "", "tests/newpart/c_test.cpp": ""},
     1, "tests/newpart/c_test.cpp: lies in no listed folder"),
    ("source loose in tests/", {"session/a.cpp": "", "tests/loose.cpp": ""},
     1, "tests/loose.cpp: lies in no listed folder"),
    ("build trees and hidden folders are not sources",
     {"session/a.cpp": "", "build/asan/CMakeCache.txt": "", "build/asan/gen/x.cpp": "",
      "out/y.cpp": "", ".cache/z.cpp": "", "elsewhere/CMakeCache.txt": "",
      "elsewhere/w.hpp": ""}, 0, "1 files include only"),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def main():
    failed = 0
    for name, files, status, text in CASES:
        code, output = run(files)
        if code != status or text not in output:
            failed += 1
            print(f"FAIL {name}: exit {code} (want {status}), output:\n{output}")
        else:
            print(f"ok   {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
