#!/usr/bin/python3
"""Checks that each package of src/ includes only headers of packages its CMake target links.

Every `#include "x/y.h"` of a package's sources and headers must name a header of the same
package or of a package the package's library links, directly or through the PUBLIC links of
those (what CMake itself passes on). The packages and their links are read from the
`quelt_package(...)` calls of the top-level CMakeLists.txt, and the executables from their
`file(GLOB ...)`, `add_executable` and `target_link_libraries` lines. A file of src/ that no
target builds, a link cycle between packages and an include of a header that does not exist are
reported too.

Usage: check_includes.py [source root]; exit status 1 when something is found.
"""

import os
import re
import sys

# Includes the layering does not allow yet: (including file, included header) -> the reason it
# stays for now. Keep it short: an entry is a move of code still to make. One that is no longer
# needed is reported, so the list cannot go stale.
ALLOWED = {}

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.M)
PACKAGE = re.compile(r"quelt_package\(([^)]*)\)", re.S)
GLOB = re.compile(
    r"file\(GLOB\s+(\w+)\s+CONFIGURE_DEPENDS\s+\$\{CMAKE_SOURCE_DIR\}/(\S+)/\*\.cpp\)"
)
EXECUTABLE = re.compile(r"add_executable\((\w+)\s+\$\{(\w+)\}\)")
LINKS = re.compile(
    r"target_link_libraries\((\w+)\s+(?:PRIVATE|PUBLIC|INTERFACE)\s+([^)]*)\)", re.S
)
SOURCE_SUFFIXES = (".h", ".cpp")


class Target:
    def __init__(self, name, folder, recurse, deps):
        self.name = name
        self.folder = folder.rstrip("/")
        self.recurse = recurse
        self.deps = deps

    def owns(self, path):
        folder = os.path.dirname(path)
        if self.recurse:
            return folder == self.folder or folder.startswith(self.folder + "/")
        return folder == self.folder


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def read_targets(root):
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        text = strip_comments(f.read())
    targets = {}
    for call in PACKAGE.finditer(text):
        words = call.group(1).split()
        if len(words) < 2 or words[0] == "target":  # the function's own definition
            continue
        name, folder, rest = words[0], words[1], words[2:]
        recurse = "RECURSE" in rest
        deps = rest[rest.index("DEPS") + 1 :] if "DEPS" in rest else []
        targets[name] = Target(name, folder, recurse, deps)
    globs = {m.group(1): m.group(2) for m in GLOB.finditer(text)}
    for m in EXECUTABLE.finditer(text):
        name, var = m.groups()
        if var in globs:
            targets[name] = Target(name, globs[var], False, [])
    for m in LINKS.finditer(text):
        name, deps = m.groups()
        if name in targets and not targets[name].deps:
            targets[name].deps = deps.split()
    # Links to outside libraries (Boost::url, PkgConfig::PSL, ...) say nothing about our layers.
    for t in targets.values():
        t.deps = [d for d in t.deps if d in targets]
    return targets


def owner(targets, path):
    # The deepest folder wins: src/quelt/modules/trace is its own package inside src/quelt.
    best = None
    for t in targets.values():
        if t.owns(path) and (best is None or len(t.folder) > len(best.folder)):
            best = t
    return best


def closure(targets, name):
    seen, todo = set(), [name]
    while todo:
        for dep in targets[todo.pop()].deps:
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def cycles(targets):
    found = []
    for name in sorted(targets):
        if name in closure(targets, name):
            found.append(name)
    return found


def sources(root):
    src = os.path.join(root, "src")
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, f), root)


def check(root):
    targets = read_targets(root)
    problems = []
    for name in cycles(targets):
        problems.append(
            f"CMakeLists.txt: {name} links itself through {sorted(closure(targets, name))}"
        )
    reach = {name: closure(targets, name) | {name} for name in targets}
    used = set()
    for path in sources(root):
        if path == "src/pch.h":  # third-party headers only, compiled once for every target
            continue
        mine = owner(targets, path)
        if mine is None:
            problems.append(f"{path}: no target builds this folder")
            continue
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        for m in INCLUDE.finditer(text):
            header = m.group(1)
            line = text.count("\n", 0, m.start()) + 1
            target_path = os.path.normpath(os.path.join("src", header))
            if not os.path.isfile(os.path.join(root, target_path)):
                problems.append(f"{path}:{line}: \"{header}\" is no header under src/")
                continue
            theirs = owner(targets, target_path)
            if theirs is None or theirs.name in reach[mine.name]:
                continue
            if (path, header) in ALLOWED:
                used.add((path, header))
                continue
            problems.append(
                f"{path}:{line}: {mine.name} includes \"{header}\" of {theirs.name}, "
                f"which it does not link"
            )
    for path, header in sorted(set(ALLOWED) - used):
        problems.append(f"{path}: the allowed include of \"{header}\" is no longer needed")
    return problems


def main():
    default = os.path.join(os.path.dirname(__file__), "..", "..")
    root = sys.argv[1] if len(sys.argv) > 1 else default
    problems = check(os.path.abspath(root))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the package links")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
