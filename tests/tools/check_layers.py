#!/usr/bin/env python3
"""Checks that each folder includes only its own and lower layers' headers.

    tests/tools/check_layers.py [source folder]

session/ (the shared helpers) is at the bottom, with net/ (the outgoing HTTP
client) and platform/ on it alone; engine/ (what plugs into the engine or drives
it: disk I/O, plugins, alerts, settings limits, handle calls) is one above
session/; storage/ and serving/ (the HTTP server and what its handlers share) on
engine/; telemetry/, webui/, media/, remote/, wallet/ and update/ above them, each
on the layers it is built on;
host/ owns every component, so it sits above all of those; app/ is on top.
A file's layer is the first folder of its path (the first two under tests/).
Tests of a folder may include what the folder may, plus the shared test
helpers. A lower layer that must call up does so through an interface the
higher layer implements, never by including it. A C++ source in a folder
that is not listed here is a fault too: a new folder gets its layer when it
is made, so nothing goes unchecked. Build trees and hidden folders are not
sources.
"""
import os
import re
import sys

BOTTOM = {"session"}
ENGINE = BOTTOM | {"engine"}
STORAGE = ENGINE | {"storage"}
PLATFORM = STORAGE | {"platform"}
NET = BOTTOM | {"net"}
TELEMETRY = PLATFORM | NET | {"telemetry"}
SERVING = ENGINE | {"serving"}
WEBUI = PLATFORM | SERVING | NET | {"webui"}
MEDIA = SERVING | NET | {"platform", "media"}
REMOTE = WEBUI | {"remote"}
WALLET = TELEMETRY | {"wallet"}
UPDATE = TELEMETRY | {"update"}
HOST = MEDIA | REMOTE | WALLET | UPDATE | {"host"}
APP = HOST | {"app"}
TEST_SUPPORT = {"tests/support"}

# Folder -> the layers its files may include.
ALLOWED = {
    "session": BOTTOM,
    "engine": ENGINE,
    "net": NET,
    "storage": STORAGE,
    "platform": {"session", "platform"},
    "serving": SERVING,
    "telemetry": TELEMETRY,
    "webui": WEBUI,
    "media": MEDIA,
    "remote": REMOTE,
    "wallet": WALLET,
    "update": UPDATE,
    "host": HOST,
    "app": APP,
    "tests/session": BOTTOM | TEST_SUPPORT,
    "tests/engine": ENGINE | TEST_SUPPORT,
    "tests/net": NET | TEST_SUPPORT,
    "tests/storage": STORAGE | TEST_SUPPORT,
    "tests/platform": {"session", "platform"} | TEST_SUPPORT,
    "tests/serving": SERVING | TEST_SUPPORT,
    "tests/telemetry": TELEMETRY | TEST_SUPPORT | {"tests/telemetry"},
    "tests/webui": WEBUI | TEST_SUPPORT | {"tests/webui"},
    # The pause test holds a download and a stream on one server.
    "tests/media": MEDIA | {"webui"} | TEST_SUPPORT,
    "tests/remote": REMOTE | TEST_SUPPORT | {"tests/webui", "tests/remote"},
    "tests/wallet": WALLET | TEST_SUPPORT,
    "tests/fuzz": WEBUI | {"tests/fuzz"},
    "tests/update": UPDATE | TEST_SUPPORT | {"tests/update"},
    "tests/host": HOST | TEST_SUPPORT | {"tests/webui"},
    "tests/app": APP | TEST_SUPPORT,
    "tests/support": HOST | TEST_SUPPORT,
    "tests/tools": APP | TEST_SUPPORT,
    "bench": APP | TEST_SUPPORT,
}

# Every folder that is a layer; other includes (system, libraries) are not checked.
LAYERS = {layer for allowed in ALLOWED.values() for layer in allowed} | set(ALLOWED)
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def layer_of(path):
    """The first folder of a path (the first two under tests/), or None outside every layer."""
    parts = path.split("/")
    depth = 2 if parts[0] == "tests" else 1
    layer = "/".join(parts[:depth])
    return layer if len(parts) > depth and layer in LAYERS else None


def is_build_tree(dirpath, dirnames, filenames):
    """A folder a build writes (generated sources are not checked)."""
    return "CMakeCache.txt" in filenames


def sources(root):
    """Every C++ source under root, as a path relative to it, outside build trees."""
    for dirpath, dirnames, filenames in os.walk(root):
        if is_build_tree(dirpath, dirnames, filenames):
            dirnames[:] = []
            continue
        relative_dir = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and
                             not (relative_dir == "." and (d in ("build", "out") or
                                                           d.startswith("build-"))))
        for name in sorted(filenames):
            if name.endswith((".cpp", ".hpp")):
                yield os.path.relpath(os.path.join(dirpath, name), root)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    faults = []
    checked = 0
    for relative in sources(root):
        rule = layer_of(relative)
        if rule not in ALLOWED:
            faults.append(f"{relative}: lies in no listed folder; give its folder a layer in "
                          f"tests/tools/check_layers.py")
            continue
        checked += 1
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                layer = layer_of(match.group(1))
                if layer is not None and layer != rule and layer not in ALLOWED[rule]:
                    faults.append(f"{relative}:{number}: includes {match.group(1)}, but "
                                  f"{rule}/ may include only "
                                  f"{', '.join(sorted(ALLOWED[rule]))}")
    if checked == 0 and not faults:
        print(f"check_layers: no sources under {root}", file=sys.stderr)
        return 2
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} fault(s): includes that reach a higher layer or "
              f"sources outside every listed folder")
        return 1
    print(f"check_layers: {checked} files include only their own and lower layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
