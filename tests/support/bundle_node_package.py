#!/usr/bin/env python3
"""Copies an installed npm package and everything it depends on into a folder of its own, so that
a tool's plugin folder can carry a node server with its dependencies and no links.

    bundle_node_package.py NODE_MODULES PACKAGE DEST

PACKAGE (e.g. @modelcontextprotocol/server-everything) is looked up in NODE_MODULES; it and its
"dependencies" (found the way node finds them: the package's own node_modules first, then each
folder above it) are copied to DEST/node_modules/..., each at the same place relative to
NODE_MODULES, so that node resolves them from the copy just as from the original. Links among the
copied files are refused. Prints the number of files and bytes copied.
"""
import json
import os
import shutil
import sys


def resolve(name, start, top):
    """The folder of package `name` as node finds it from the package folder `start`."""
    folder = start
    while True:
        candidate = os.path.join(folder, "node_modules", name)
        if os.path.isfile(os.path.join(candidate, "package.json")):
            return candidate
        if os.path.samefile(folder, os.path.dirname(top)) or folder == os.path.dirname(folder):
            break
        folder = os.path.dirname(folder)
    raise SystemExit(f"bundle_node_package: {name} (needed by {start}) is not installed")


def main():
    node_modules, package, dest = sys.argv[1:4]
    node_modules = os.path.abspath(node_modules)
    base = os.path.dirname(node_modules)
    first = os.path.join(node_modules, package)
    seen, queue = set(), [first]
    while queue:
        folder = os.path.realpath(queue.pop())
        if folder in seen:
            continue
        seen.add(folder)
        with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        for name in manifest.get("dependencies", {}):
            queue.append(resolve(name, folder, node_modules))
    files = size = 0
    for folder in sorted(seen):
        rel = os.path.relpath(folder, base)
        if rel.startswith(".."):
            raise SystemExit(f"bundle_node_package: {folder} lies outside {base}")
        target = os.path.join(dest, rel)
        for here, dirs, names in os.walk(folder):
            # Nested node_modules hold packages of their own, copied only when needed.
            if "node_modules" in dirs:
                dirs.remove("node_modules")
            for name in dirs + names:
                if os.path.islink(os.path.join(here, name)):
                    raise SystemExit(f"bundle_node_package: {os.path.join(here, name)} is a link")
            out = os.path.join(target, os.path.relpath(here, folder))
            os.makedirs(out, exist_ok=True)
            for name in names:
                shutil.copy2(os.path.join(here, name), os.path.join(out, name))
                files += 1
                size += os.path.getsize(os.path.join(here, name))
    print(f"{len(seen)} packages, {files} files, {size} bytes")


if __name__ == "__main__":
    main()
