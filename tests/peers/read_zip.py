#!/usr/bin/env python3
"""Reads a zip file for the tests with python3's zipfile, an independent reader.

    read_zip.py ZIP

Prints one JSON list, one object per entry in the order of the central directory:
    name          the name as zipfile decodes it
    data_base64   the inflated bytes (every CRC is checked while reading)
    method        the compression method's number (0 stored, 8 deflated)
    flags         the general-purpose flag bits
Exits with 1, printing nothing, when the file is not a zip or an entry does not read.
"""
import base64
import json
import sys
import zipfile


def main():
    try:
        with zipfile.ZipFile(sys.argv[1]) as archive:
            entries = [{
                "name": info.filename,
                "data_base64": base64.b64encode(archive.read(info)).decode("ascii"),
                "method": info.compress_type,
                "flags": info.flag_bits,
            } for info in archive.infolist()]
    except (OSError, zipfile.BadZipFile, RuntimeError, ValueError):
        sys.exit(1)
    print(json.dumps(entries))


if __name__ == "__main__":
    main()
