#!/usr/bin/env python3
"""Writes new_default_database.txt: the bytes a new database file must hold when it is made with the
default settings (500 connections, 4096-byte pages, 8 pages per extent, no password).

Options:
    --format-version V   the header's FormatVersion (default 7.3, the current format): a file of an old
                         format has the same layout with a smaller number here
    --out NAME           the text's file name in this folder (default new_default_database.txt)

Built from the documented file layout only (database prefix, page header, free-space maps, internal
files, system directory, sessions file, table list), never from the engine's output.

Output format, one item per line:
    length N            the file is exactly N bytes
    OFFSET HEX          these bytes at this file offset
    any OFFSET COUNT    bytes whose value is not fixed (page version stamps)
Every byte not named by a line is zero.
"""
import argparse
import os
import struct

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--format-version", type=float, default=7.3)
parser.add_argument("--out", default="new_default_database.txt")
args = parser.parse_args()

PAGE_SIZE = 4096
PAGES_PER_EXTENT = 8
MAX_CONNECTIONS = 500
PREFIX_SIZE = 380              # header 76 + password check block 280 + lock area 20 + NextObjectID 4
PAGE_HEADER_SIZE = 40
PAGE_COUNT = 6                 # 0 PFS, 1 EAM, 2 system directory, 3 sessions file, 4 table list, 5 free

# page types
PT_EAM, PT_PFS, PT_DIRECTORY, PT_SESSIONS, PT_TABLE_LIST = 2, 3, 4, 5, 6
# system file ids in the directory
SF_TABLE_LIST, SF_SESSIONS = 1, 2

data = bytearray(PREFIX_SIZE + PAGE_COUNT * PAGE_SIZE)
variable = []   # (offset, count)


def page_offset(page_no):
    return PREFIX_SIZE + page_no * PAGE_SIZE


# ---- prefix -----------------------------------------------------------------------------------------
header = struct.pack(
    "<16shdHHiiiBB32x",
    b"KELVAR0NDATABASE",   # Signature
    76,                    # HeaderSize
    args.format_version,   # FormatVersion (f64, unaligned at 18)
    PAGE_SIZE,
    PAGES_PER_EXTENT,
    PAGE_COUNT,            # TotalPageCount
    4,                     # LastUsedPage: the table list; page 5 is free
    1,                     # CommitCounter: the one commit that made the system files
    2,                     # State: consistent
    0,                     # Encrypted: plain
)
assert len(header) == 76
data[0:76] = header
data[76:78] = struct.pack("<h", 280)   # password check block Size; the rest zero in a plain file
data[356:358] = struct.pack("<h", 20)  # lock area Size; 18 zero bytes follow
# NextObjectID at 376 is 0: no object ID handed out yet


# ---- pages ------------------------------------------------------------------------------------------
def page_header(page_no, page_type):
    at = page_offset(page_no)
    data[at:at + 4] = b"KVRP"
    variable.append((at + 4, 4))                            # VersionStamp
    data[at + 8:at + 10] = struct.pack("<H", page_type)
    data[at + 10:at + 14] = struct.pack("<i", -1)           # NextPageNo: every chain here is one page
    # DataCrc 0 (plain file), reserved bytes 18, 19, 21 zero, CryptoAlgorithm 0
    data[at + 22:at + 26] = struct.pack("<i", -1)           # OwnerTableID: no record page
    data[at + 26:at + 30] = struct.pack("<i", -1)           # reserved -1
    return at + PAGE_HEADER_SIZE


def internal_file(page_no, page_type, content, transacted):
    at = page_header(page_no, page_type)
    # prefix: PrefixSize, StoredSize, UncompressedSize (0 in direct files), Compression 0
    prefix = struct.pack("<BiiB", 10, len(content), len(content) if transacted else 0, 0)
    data[at:at + 10] = prefix
    data[at + 10:at + 10 + len(content)] = content


# PFS: one bit per page, least significant first; pages 0..4 in use, page 5 free.
at = page_header(0, PT_PFS)
data[at] = 0b00011111
# EAM: two bits per extent; extent 0 (pages 0..7) holds used and free pages: partial (1).
at = page_header(1, PT_EAM)
data[at] = 0b01
# System directory, transacted, page 2: [(sessions file, 3), (table list, 4)].
internal_file(2, PT_DIRECTORY,
              struct.pack("<Bi", SF_SESSIONS, 3) + struct.pack("<Bi", SF_TABLE_LIST, 4), transacted=True)
# Sessions file, direct, page 3: one byte per slot, all zero.
internal_file(3, PT_SESSIONS, bytes(MAX_CONNECTIONS), transacted=False)
# Table list, transacted, page 4: no entries.
internal_file(4, PT_TABLE_LIST, b"", transacted=True)
# Page 5: free, never written: zeros.


# ---- output -----------------------------------------------------------------------------------------
def runs(buf):
    i = 0
    while i < len(buf):
        if buf[i] == 0:
            i += 1
            continue
        j = i
        while j < len(buf) and any(buf[j:j + 8]):   # zero gaps shorter than 8 stay inside a run
            j += 1
        while buf[j - 1] == 0:
            j -= 1
        yield i, bytes(buf[i:j])
        i = j


with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), args.out), "w") as out:
    out.write("length %d\n" % len(data))
    for offset, chunk in runs(data):
        out.write("%d %s\n" % (offset, chunk.hex()))
    for offset, count in variable:
        out.write("any %d %d\n" % (offset, count))
