#!/usr/bin/env python3
"""Writes a kit's release files from a finished build (used by scripts/release.sh).

    package_release.py --kit KIT --archives DIR --sources DIR --executable EXE --out OUT --epoch SECONDS

KIT is the built kit (collection.json and one package folder per tool; its executable is
replaced by EXE, the one to ship, possibly signed). Writes into OUT, beside EXE:
NAME-VERSION-offline.zip (executable, manifest, detect.ps1 when the kit has it, packages),
NAME-VERSION-online.zip (executable, manifest and detect.ps1)
and archives/ID.zip when the kit has "download", and SHA256SUMS of all of them. NAME is
the kit's "name" in lowercase with anything but letters and digits as "-" (VERSION keeps its
dots). Each zip holds one
folder named like the zip, its entries sorted, dated SECONDS (since 1970, UTC) and with fixed
modes (0755 for what is executable, else 0644), so the same input gives the same bytes. Prints
one line per artefact.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import sys
import time
import zipfile

EXECUTABLE_NAME = "corvane-setup.exe"
DETECT_SCRIPT_NAME = "detect.ps1"


def slug(text, keep=""):
    return re.sub(rf"[^a-z0-9{re.escape(keep)}]+", "-", text.lower()).strip("-.") or "kit"


def zip_time(epoch):
    # A zip stores local dates from 1980 on, in steps of two seconds.
    stamp = time.gmtime(max(epoch, 315532800))
    return stamp[:5] + (stamp[5] - stamp[5] % 2,)


def kit_files(kit, executable, with_packages):
    """(name in the kit, file on disk) for the executable, the manifest and, when asked, every file
    of every package folder."""
    files = [(EXECUTABLE_NAME, executable), ("collection.json", os.path.join(kit, "collection.json"))]
    # The detection script a deployment tool's app runs; a kit built without it has none.
    if os.path.isfile(os.path.join(kit, DETECT_SCRIPT_NAME)):
        files.append((DETECT_SCRIPT_NAME, os.path.join(kit, DETECT_SCRIPT_NAME)))
    if with_packages:
        for folder, dirs, names in os.walk(kit):
            dirs.sort()
            for name in names:
                full = os.path.join(folder, name)
                rel = os.path.relpath(full, kit).replace(os.sep, "/")
                if "/" in rel:  # below a package folder
                    files.append((rel, full))
    return files


def write_zip(path, top, files, epoch):
    entries = {}
    for rel, full in files:
        parts = rel.split("/")
        for i in range(1, len(parts)):
            entries[f"{top}/{'/'.join(parts[:i])}/"] = None
        entries[f"{top}/{rel}"] = full
    entries[f"{top}/"] = None
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, zip_time(epoch))
            info.create_system = 3
            full = entries[name]
            if full is None:
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
                continue
            executable = name.endswith(".exe") or os.stat(full).st_mode & 0o111
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(full, "rb") as f:
                archive.writestr(info, f.read())


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--kit", "--archives", "--sources", "--executable", "--out", "--epoch"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    epoch = int(args.epoch)
    with open(os.path.join(args.sources, "tools.json"), encoding="utf-8") as f:
        description = json.load(f)
    with open(os.path.join(args.kit, "collection.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    stem = f"{slug(manifest.get('name', 'kit'))}-{slug(manifest['version'], keep='.')}"

    written = [(os.path.join(args.out, EXECUTABLE_NAME), "executable")]
    offline = os.path.join(args.out, f"{stem}-offline.zip")
    write_zip(offline, f"{stem}-offline", kit_files(args.kit, args.executable, True), epoch)
    written.append((offline, "offline kit"))
    if "download" in description:
        online = os.path.join(args.out, f"{stem}-online.zip")
        write_zip(online, f"{stem}-online", kit_files(args.kit, args.executable, False), epoch)
        written.append((online, "online kit"))
        os.makedirs(os.path.join(args.out, "archives"))
        for tool in manifest["tools"]:
            target = os.path.join(args.out, "archives", f"{tool['id']}.zip")
            shutil.copyfile(os.path.join(args.archives, f"{tool['id']}.zip"), target)
            written.append((target, f"package for {tool['download']}"))
    sums = os.path.join(args.out, "SHA256SUMS")
    with open(sums, "w", encoding="utf-8", newline="\n") as f:
        for path, _ in sorted(written):
            f.write(f"{sha256_file(path)}  {os.path.relpath(path, args.out).replace(os.sep, '/')}\n")
    written.append((sums, "checksums"))
    for path, what in written:
        print(f"{os.path.relpath(path, args.out)}: {what}, {os.path.getsize(path)} bytes")


if __name__ == "__main__":
    sys.exit(main())
