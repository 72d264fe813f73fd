#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

Usage: check-layers.py [src folder]

Every folder under src/ has a layer (the table below, the same picture as
docs/ARCHITECTURE.md); a file may include headers of its own layer and of
the layers below. Headers that are not under src/ (the system's, the
generated build_config.h) are not looked at. A folder missing from the
table is an error too, so a new folder gets its place in the picture.
"""
import os
import re
import sys

# Folder (relative to src/; "" is src/ itself) -> layer, lowest first.
LAYERS = {
    "util": 1,          # helpers written once
    "platform": 2,      # the interfaces the logic calls, Linux without GTK
    "store": 3,         # settings, configuration, the token store
    "engine": 3,        # the engine supervisor and the shared state
    "platform/gtk": 4,  # the window host on GTK and WebKitGTK
    "mcp": 5,           # the subsystems
    "browser": 5,
    "update": 5,
    "links": 5,
    "update/libs": 5,  # the updater's module (libcurl, libarchive), loaded on first use
    "shell": 6,         # windows, pages, quit, and the menus on them
    "menu": 6,
    "bridge": 7,        # the command dispatcher and the status answer
    "app": 8,           # the composition root: the application's start
    "": 8,              # the process entry and the module entry
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(path):
    """The folder of a path relative to src/, or None outside the table."""
    folder = os.path.dirname(path)
    return folder if folder in LAYERS else None


def main():
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src"))
    problems = []
    checked = 0
    for root, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(root, name), src)
            own = folder_of(path)
            if own is None:
                problems.append(f"src/{path}: the folder {os.path.dirname(path)!r} has no layer in scripts/check-layers.py")
                continue
            checked += 1
            with open(os.path.join(src, path), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or not os.path.isfile(os.path.join(src, m.group(1))):
                        continue
                    other = folder_of(m.group(1))
                    if other is None:
                        problems.append(f"src/{path}:{number}: includes {m.group(1)}, whose folder has no layer")
                    elif LAYERS[other] > LAYERS[own]:
                        problems.append(f"src/{path}:{number}: includes {m.group(1)}: {own or 'src'} (layer "
                                        f"{LAYERS[own]}) may not include {other} (layer {LAYERS[other]})")
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} include(s) against the layers")
        return 1
    print(f"check-layers: {checked} files, every include runs down or sideways")
    return 0


if __name__ == "__main__":
    sys.exit(main())
