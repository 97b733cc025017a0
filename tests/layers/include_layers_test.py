#!/usr/bin/env python3
"""Fails when a folder under src/ includes a folder above it (or beside it) in the layer order.

Layers, lowest first; a folder may include its own files and any folder of a lower layer:
  util < platform < core < collection, host < status < install < server < app
collection and host sit on one layer and do not include each other.

  include_layers_test.py SRC_DIR
"""
import pathlib
import re
import sys

LAYERS = [["util"], ["platform"], ["core"], ["collection", "host"], ["status"], ["install"],
          ["server"], ["app"]]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.MULTILINE)


def violations(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in RANK:
            yield f"{path.relative_to(src)}: folder {folder!r} has no place in the layer order"
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if included == folder or included not in RANK:
                continue  # own folder, or a generated/system header
            if RANK[included] >= RANK[folder]:
                yield f"{path.relative_to(src)} includes {included}/ (layer of {folder}/ or above)"


def main(argv):
    src = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).parents[2] / "src")
    found = list(violations(src))
    for line in found:
        print(line)
    if not found:
        print(f"include layers: ok ({src})")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
