#!/usr/bin/env python3
"""Writes a tar or cpio file for the tests, entries exactly as asked, however unsafe.

    make_tar.py OUTPUT FORMAT ENTRIES_JSON

FORMAT is "tar" or "tar.gz" (python3's tarfile, pax format) or "cpio" or "cpio.gz" (the "newc"
cpio format, written here). ENTRIES_JSON is a JSON list of entries, each an object:
    name     the name, written as it is ("../x", "/abs", ...)
    type     "file" (default), "folder", "symlink", "hardlink", "chardev", "fifo"
    data     text (UTF-8) of a file, or
    size     that many bytes "x" as its data
    link     the target of a symlink or hardlink
"""
import gzip
import io
import json
import stat
import sys
import tarfile

TAR_TYPES = {
    "file": tarfile.REGTYPE,
    "folder": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "chardev": tarfile.CHRTYPE,
    "fifo": tarfile.FIFOTYPE,
}
CPIO_TYPES = {
    "file": stat.S_IFREG,
    "folder": stat.S_IFDIR,
    "symlink": stat.S_IFLNK,
    "hardlink": stat.S_IFREG,
    "chardev": stat.S_IFCHR,
    "fifo": stat.S_IFIFO,
}
MTIME = 1704067200


def data_of(entry):
    if entry.get("type", "file") != "file":
        return b""
    if "size" in entry:
        return b"x" * entry["size"]
    return entry.get("data", "").encode()


def write_tar(entries, compressed):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz" if compressed else "w", format=tarfile.PAX_FORMAT) as archive:
        for entry in entries:
            info = tarfile.TarInfo(entry["name"])
            info.type = TAR_TYPES[entry.get("type", "file")]
            info.mtime = MTIME
            info.mode = 0o755 if info.type == tarfile.DIRTYPE else 0o644
            info.linkname = entry.get("link", "")
            if info.type == tarfile.CHRTYPE:
                info.devmajor, info.devminor = 1, 3
            data = data_of(entry)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data) if data else None)
    return out.getvalue()


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def cpio_member(inode, name, mode, data, nlink=1, rdev=(0, 0)):
    name_bytes = name.encode() + b"\0"
    fields = [inode, mode, 0, 0, nlink, MTIME, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08X" % field for field in fields)
    return padded(header + name_bytes) + padded(data)


def write_cpio(entries, compressed):
    out = bytearray()
    for inode, entry in enumerate(entries, start=1):
        kind = entry.get("type", "file")
        permissions = 0o755 if kind in ("folder", "symlink") else 0o644
        data = entry.get("link", "").encode() if kind == "symlink" else data_of(entry)
        rdev = (1, 3) if kind == "chardev" else (0, 0)
        out += cpio_member(inode, entry["name"], CPIO_TYPES[kind] | permissions, data,
                           nlink=2 if kind == "hardlink" else 1, rdev=rdev)
    out += cpio_member(0, "TRAILER!!!", 0, b"")
    out += b"\0" * (-len(out) % 512)
    data = bytes(out)
    return gzip.compress(data, mtime=0) if compressed else data


def main():
    output, kind, entries = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    writers = {
        "tar": lambda: write_tar(entries, False),
        "tar.gz": lambda: write_tar(entries, True),
        "cpio": lambda: write_cpio(entries, False),
        "cpio.gz": lambda: write_cpio(entries, True),
    }
    with open(output, "wb") as file:
        file.write(writers[kind]())


main()
