#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

Usage: check-layers.py [src folder] [generated folder]

Every folder under src/ has a layer (the table below, the same picture as
docs/ARCHITECTURE.md); a file may include headers of its own layer and of
the layers below. Includes are read as the compiler reads them: both forms
("..." and <...>), a quoted name first against the including file's own
folder, then every name against the include paths (src/ and the build's
generated folder). Headers found outside src/ (the system's, the generated
build_config.h) are not looked at. The GTK host is private to the
application's start: only src/app/ and the entries include it. A folder
missing from the table is an error too, so a new folder gets its place in
the picture.
"""
import os
import re
import sys

# Folder (relative to src/; "" is src/ itself) -> layer, lowest first.
LAYERS = {
    "util": 1,          # helpers written once
    "platform": 2,      # the interfaces the logic calls, Linux without GTK, the page-call core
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

# The folder only these folders may include (besides itself).
PRIVATE = {"platform/gtk": {"platform/gtk", "app", ""}}

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def folder_of(path):
    """The folder of a path relative to src/, or None outside the table."""
    folder = os.path.dirname(path)
    return folder if folder in LAYERS else None


def resolve(src, include_paths, including_dir, name, quoted):
    """The file the compiler would open for this include, or None."""
    candidates = [os.path.join(including_dir, name)] if quoted else []
    candidates += [os.path.join(p, name) for p in include_paths]
    for c in candidates:
        if os.path.isfile(c):
            return os.path.normpath(c)
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src"))
    include_paths = [src] + [os.path.abspath(p) for p in sys.argv[2:3]]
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
                    if not m:
                        continue
                    written = m.group(1) or m.group(2)
                    found = resolve(src, include_paths, root, written, m.group(1) is not None)
                    if found is None or os.path.commonpath([found, src]) != src:
                        continue
                    header = os.path.relpath(found, src)
                    other = folder_of(header)
                    where = f"src/{path}:{number}: includes {line.strip()[len('#include'):].strip()} (src/{header})"
                    if other is None:
                        problems.append(f"{where}, whose folder has no layer")
                    elif LAYERS[other] > LAYERS[own]:
                        problems.append(f"{where}: {own or 'src'} (layer {LAYERS[own]}) may not include "
                                        f"{other} (layer {LAYERS[other]})")
                    elif other in PRIVATE and own not in PRIVATE[other]:
                        problems.append(f"{where}: only {', '.join(sorted(f or 'src' for f in PRIVATE[other]))} "
                                        f"may include {other}")
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} include(s) against the layers")
        return 1
    print(f"check-layers: {checked} files, every include runs down or sideways")
    return 0


if __name__ == "__main__":
    sys.exit(main())
