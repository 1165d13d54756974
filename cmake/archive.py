#!/usr/bin/env python3
"""Stores files into a ZIP archive without compression, with the data of large entries page-aligned.

    archive.py OUT DIR NAME...

Each NAME (relative to DIR; a name ending in "/" is a directory entry) becomes an entry, in the given
order, with its Unix mode and its modification time (an extended timestamp field beside the MS-DOS
time). The data of every file of at least ALIGN_FROM bytes starts at a multiple of PAGE from the
archive's start: its local header carries a padding extra field. Appended to a program padded to a
page (cmake/append.sh), such data is page-aligned in the executable too, so the kernel sends it from
whole pages of the page cache. Smaller entries stay dense. OUT is replaced only when complete.
"""
import os
import struct
import sys
import time
import zlib

PAGE = 4096
ALIGN_FROM = 16384
TIMESTAMP_TAG = 0x5455
# A field the readers skip: its tag, its length, the alignment (2 bytes) and zeros.
PADDING_TAG = 0xD935
MADE_BY_UNIX = (3 << 8) | 30
LIMIT = 0xFFFFFFFF


def dos_time(t):
    tm = time.localtime(max(t, 315532800))  # MS-DOS time starts in 1980
    return ((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec // 2),
            ((tm.tm_year - 1980) << 9) | (tm.tm_mon << 5) | tm.tm_mday)


def padding(offset, fixed):
    """The padding field that puts data at a multiple of PAGE when it would start at offset + fixed."""
    n = (-(offset + fixed)) % PAGE
    if n == 0:
        return b""
    if n < 6:  # a field needs at least its 4-byte head and the 2-byte alignment
        n += PAGE
    return struct.pack("<HHH", PADDING_TAG, n - 4, PAGE) + bytes(n - 6)


def build(root, names):
    out, directory = bytearray(), bytearray()
    for name in names:
        path = os.path.join(root, name)
        st = os.stat(path)
        is_dir = name.endswith("/")
        data = b"" if is_dir else open(path, "rb").read()
        if len(data) >= LIMIT or len(out) >= LIMIT:
            raise SystemExit(f"archive.py: {name} needs ZIP64, which this writer does not write")
        crc = zlib.crc32(data)
        mtime = int(st.st_mtime)
        dtime, ddate = dos_time(mtime)
        encoded = name.encode()
        flags = 0 if encoded.isascii() else 0x0800  # UTF-8 names
        stamp = struct.pack("<HHBi", TIMESTAMP_TAG, 5, 1, mtime)
        extra = stamp
        if len(data) >= ALIGN_FROM:
            extra += padding(len(out), 30 + len(encoded) + len(stamp))
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, flags, 0, dtime, ddate, crc, len(data), len(data),
                           len(encoded), len(extra))
        out += encoded + extra + data
        attrs = (st.st_mode & 0xFFFF) << 16 | (0x10 if is_dir else 0)
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, MADE_BY_UNIX, 10, flags, 0, dtime, ddate, crc,
                                 len(data), len(data), len(encoded), len(stamp), 0, 0, 0, attrs, offset)
        directory += encoded + stamp
    if len(names) > 0xFFFF or len(out) + len(directory) >= LIMIT:
        raise SystemExit("archive.py: the archive needs ZIP64, which this writer does not write")
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(names), len(names), len(directory), len(out), 0)
    return bytes(out + directory + end)


def main(argv):
    if len(argv) < 3:
        raise SystemExit("usage: archive.py OUT DIR NAME...")
    out, root, names = argv[0], argv[1], argv[2:]
    data = build(root, names)
    with open(out + ".tmp", "wb") as f:
        f.write(data)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main(sys.argv[1:])
