#!/usr/bin/env python3
"""Wraps a PNG image into a one-image Windows icon file: png_to_ico.py IN.png OUT.ico"""
import struct
import sys


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, "rb") as f:
        png = f.read()
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"png_to_ico: {source} is not a PNG image")
    width, height = struct.unpack(">II", png[16:24])
    # Sizes of 256 and more are written as 0; Windows reads the real size from the PNG.
    entry = struct.pack("<BBBBHHII", width if width < 256 else 0, height if height < 256 else 0,
                        0, 0, 1, 32, len(png), 6 + 16)
    with open(target, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, 1) + entry + png)


if __name__ == "__main__":
    main()
