#!/usr/bin/env python3
"""Writes a zip file for the tests with python3's zipfile, entries exactly as asked, however unsafe.

    make_zip.py OUTPUT [--tree FOLDER --prefix PREFIX] [--entries JSON]

--tree adds everything below FOLDER (links as links, never followed; modes kept), each name
starting with PREFIX. --entries adds a JSON list of entries after those, each an object:
    name          the name, written as it is ("../x", "/abs", "a/" for a folder, ...)
    type          "file" (default), "folder", "link", "fifo", "chardev", "blockdev" or "socket"
    data          text (UTF-8), or
    data_base64   bytes; a link's data is its target
    mode          permission bits (default 0o644 for files, 0o755 for folders, 0o777 for links)
    no_mode       true: the entry carries no Unix mode (made on a host that has none)
    method        "deflated" (default) or "stored"
    corrupt       true: stored, and the first data byte is flipped after the CRC was taken
"""
import argparse
import base64
import json
import os
import stat
import zipfile

TYPES = {
    "file": stat.S_IFREG,
    "folder": stat.S_IFDIR,
    "link": stat.S_IFLNK,
    "fifo": stat.S_IFIFO,
    "chardev": stat.S_IFCHR,
    "blockdev": stat.S_IFBLK,
    "socket": stat.S_IFSOCK,
}
DEFAULT_MODES = {"folder": 0o755, "link": 0o777}


def add_entry(archive, name, kind, data, mode, method, unix=True):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = method
    if unix:
        info.create_system = 3
        info.external_attr = (TYPES[kind] | mode) << 16
    else:
        info.create_system = 0
        info.external_attr = 0
    if kind == "folder":
        info.external_attr |= 0x10
    archive.writestr(info, data)
    return info


def add_tree(archive, folder, prefix):
    for root, folders, files in os.walk(folder):
        folders.sort()
        relative = os.path.relpath(root, folder)
        base = prefix if relative == "." else prefix + relative + "/"
        if relative != ".":
            add_entry(archive, base, "folder", b"", stat.S_IMODE(os.lstat(root).st_mode), zipfile.ZIP_DEFLATED)
        for name in sorted(files + [f for f in folders if os.path.islink(os.path.join(root, f))]):
            path = os.path.join(root, name)
            status = os.lstat(path)
            if stat.S_ISLNK(status.st_mode):
                add_entry(archive, base + name, "link", os.readlink(path).encode(), 0o777, zipfile.ZIP_STORED)
            else:
                with open(path, "rb") as source:
                    add_entry(archive, base + name, "file", source.read(), stat.S_IMODE(status.st_mode),
                              zipfile.ZIP_DEFLATED)
        folders[:] = [f for f in folders if not os.path.islink(os.path.join(root, f))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("--tree")
    parser.add_argument("--prefix", default="")
    parser.add_argument("--entries", default="[]")
    args = parser.parse_args()
    corrupt = []
    with zipfile.ZipFile(args.output, "w") as archive:
        if args.tree:
            add_tree(archive, args.tree, args.prefix)
        for entry in json.loads(args.entries):
            kind = entry.get("type", "file")
            if "data_base64" in entry:
                data = base64.b64decode(entry["data_base64"])
            else:
                data = entry.get("data", "").encode("utf-8")
            method = zipfile.ZIP_STORED if entry.get("method") == "stored" or entry.get("corrupt") else zipfile.ZIP_DEFLATED
            info = add_entry(archive, entry["name"], kind, data, entry.get("mode", DEFAULT_MODES.get(kind, 0o644)), method,
                             not entry.get("no_mode", False))
            if entry.get("corrupt") and data:
                corrupt.append(info)
    # Flips the first data byte of each corrupt entry: its local header is 30 bytes, the name and
    # the extra field.
    if corrupt:
        with open(args.output, "r+b") as output:
            for info in corrupt:
                output.seek(info.header_offset + 26)
                name_length = int.from_bytes(output.read(2), "little")
                extra_length = int.from_bytes(output.read(2), "little")
                start = info.header_offset + 30 + name_length + extra_length
                output.seek(start)
                byte = output.read(1)
                output.seek(start)
                output.write(bytes([byte[0] ^ 0xFF]))


if __name__ == "__main__":
    main()
