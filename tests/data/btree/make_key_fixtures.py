#!/usr/bin/env python3
"""Makes the B-tree key and page fixtures once (run by hand; the tests never run Python).

Values are encoded here with struct (little-endian), cp1252 and utf-16-le from the formats below, never
by the engine. tests/storage/TestKVRBTreeKeys.cpp builds the same records and trees through the engine and
compares its bytes with these.

Memory record field slots (the bytes a key copies):
  INTEGER i32, SMALLINT i16, LOGICAL i16, LARGEINT i64, DOUBLE f64, DATE i32 day number (0001-01-01 is
  day 1), TIMESTAMP i32 day number then i32 milliseconds of the day; CHAR(n) and STRING(n) n + 1 bytes,
  Windows-1252 text, zero-terminated, zero after it; WIDESTRING(n) (n + 1) * 2 bytes, UTF-16LE, likewise.
Stored key of a table index, one part per index column in column order:
  u8 null flag (1 = NULL, the data bytes then zero), then the field's slot: whole (memory size bytes), or
  for a text whose slot exceeds the column's MaxIndexedSize L (UTF-16: L rounded down to even) the first
  L bytes and 00 00. Fixed-size values are always whole. A full key has every column whole.
B-tree page (the data area after the 40-byte page header), little-endian:
  u8 IsRoot, u8 IsLeaf, i32 PrevPageNo, i32 NextPageNo, u8 RootFlag, u8 ExtendedEntries,
  u16 KeySize, u16 EntryCount, u16 ExtraHeaderSize, the extra header, then the entries: key, value
  (node: i32 child page; page-number map leaf: u16), and 6 more bytes each when ExtendedEntries is set.
  Page-number map keys are i32 page numbers ordered signed; equal keys are ordered by the value's bytes.
  RootFlag is written 1 when a page is made a root and travels with the header when a root split copies
  it into the two new leaves.
Page header (40 bytes): "KVRP", i32 VersionStamp, u16 PageType (12 = table index), i32 NextPageNo -1,
  u32 DataCrc 0, 4 zero bytes, i32 OwnerTableID -1, i32 -1, u16 0, 8 zero bytes.

Files (all written into this folder):
  key_record_layout.bin    i32 column count N; N x (i32 KeyOffset, PartSize, FullKeyOffset, FullSize,
                           PartKind 0 whole / 2 prefix); i32 KeySize; i32 FullKeySize
  key_row1_key.bin         stored key of ROW1 over INDEX
  key_row1_full.bin        its full key
  key_row2_key.bin         stored key of ROW2 (NULLs in a prefix column, a fixed column and a wide one)
  key_row2_full.bin        its full key
  key_order_input.bin      40 strings of 0-9 and a-z (many share 20+ characters), each ended by 0A
  key_order_sqlite.bin     the same strings as sqlite3 orders them: ORDER BY s COLLATE BINARY
  page_leaf.bin            128-byte page 0: a root leaf of a page-number map holding LEAF_ENTRIES
  page_split_root.bin      pages 0, 1, 2 of the tree a 12th insert splits (SPLIT_ENTRIES): the root
  page_split_left.bin      node with entries (zero key, page 1) and (first key of page 2, page 2), and
  page_split_right.bin     its two leaves, linked both ways, entries 0..5 and 6..11
  page_leaf_extended.bin   a root leaf with ExtendedEntries 1 and ExtraHeaderSize 4 (extra header bytes
                           and extension bytes hold filler that readers skip)
Run from anywhere:  python3 make_key_fixtures.py
"""
import datetime
import os
import sqlite3
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

PAGE_SIZE = 128
PAGE_HEADER_SIZE = 40
PAGE_TYPE_TABLE_INDEX = 12
MAX_INDEXED_SIZE = 20  # what an index built from column lists keeps of a text


# ---- memory slots ------------------------------------------------------------------------------------------

def text_slot(size, text):
    """CHAR(size) / STRING(size): Windows-1252 text, terminator, zero fill."""
    data = text.encode("cp1252")
    assert len(data) <= size
    return data + b"\0" * (size + 1 - len(data))


def wide_slot(size, text):
    data = text.encode("utf-16-le")
    assert len(data) <= 2 * size
    return data + b"\0" * (2 * (size + 1) - len(data))


def day_number(y, m, d):
    return datetime.date(y, m, d).toordinal()  # 0001-01-01 is 1


# A field: (name, kind, declared size). Kinds fix the slot width and how a value is packed.
FIXED = {
    "INTEGER": (4, lambda v: struct.pack("<i", v)),
    "SMALLINT": (2, lambda v: struct.pack("<h", v)),
    "LOGICAL": (2, lambda v: struct.pack("<h", v)),
    "LARGEINT": (8, lambda v: struct.pack("<q", v)),
    "DOUBLE": (8, lambda v: struct.pack("<d", v)),
    "DATE": (4, lambda v: struct.pack("<i", day_number(*v))),
    "TIMESTAMP": (8, lambda v: struct.pack("<ii", day_number(*v[:3]), v[3])),
}


def slot_size(kind, size):
    if kind in FIXED:
        return FIXED[kind][0]
    return size + 1 if kind in ("CHAR", "STRING") else 2 * (size + 1)


def slot_bytes(kind, size, value):
    if value is None:
        return b"\0" * slot_size(kind, size)
    if kind in FIXED:
        return FIXED[kind][1](value)
    return text_slot(size, value) if kind in ("CHAR", "STRING") else wide_slot(size, value)


FIELDS = [
    ("ID", "INTEGER", 0),
    ("CODE", "CHAR", 10),
    ("NAME", "STRING", 40),
    ("WNAME", "WIDESTRING", 5),
    ("BIG", "LARGEINT", 0),
    ("AMOUNT", "DOUBLE", 0),
    ("DAY", "DATE", 0),
    ("TS", "TIMESTAMP", 0),
    ("SYM", "CHAR", 3),
    ("WLONG", "WIDESTRING", 30),
    ("SMALL", "SMALLINT", 0),
    ("FLAG", "LOGICAL", 0),
]

# Index columns: field name and MaxIndexedSize (descending and case flags do not change key bytes).
INDEX = [
    ("NAME", MAX_INDEXED_SIZE),
    ("ID", MAX_INDEXED_SIZE),
    ("CODE", MAX_INDEXED_SIZE),
    ("WNAME", MAX_INDEXED_SIZE),
    ("BIG", MAX_INDEXED_SIZE),
    ("AMOUNT", MAX_INDEXED_SIZE),
    ("DAY", MAX_INDEXED_SIZE),
    ("TS", MAX_INDEXED_SIZE),
    ("SYM", MAX_INDEXED_SIZE),
    ("WLONG", 21),  # odd: a UTF-16 prefix keeps 20 bytes
    ("SMALL", 1),   # fixed-size: whole whatever the limit
]

ROW1 = {
    "ID": 7,
    "CODE": None,
    "NAME": "abcdefghijklmnopqrstuvwxyz",
    "WNAME": "h\u00e9llo",
    "BIG": -1234567890123,
    "AMOUNT": 1234.5678,
    "DAY": (2024, 2, 29),
    "TS": (1999, 12, 31, 86399999),
    "SYM": "x\u20acy",
    "WLONG": "Gr\u00fc\u00dfe aus K\u00f6ln, sch\u00f6nen Tag",
    "SMALL": -2,
    "FLAG": 1,
}

ROW2 = dict(ROW1, NAME=None, ID=None, WLONG=None, CODE="ABC", BIG=0, SMALL=32767)


def field(name):
    for f in FIELDS:
        if f[0] == name:
            return f
    raise KeyError(name)


def layout():
    """Per column: (KeyOffset, PartSize, FullKeyOffset, FullSize, PartKind)."""
    rows, key_off, full_off = [], 0, 0
    for name, max_size in INDEX:
        _, kind, size = field(name)
        memory = slot_size(kind, size)
        kept = max(max_size, 0)
        if kind == "WIDESTRING":
            kept &= ~1
        prefix = kind not in FIXED and kept < memory
        part = kept + 3 if prefix else memory + 1
        rows.append((key_off, part, full_off, memory + 1, 2 if prefix else 0))
        key_off += part
        full_off += memory + 1
    return rows, key_off, full_off


def make_key(row, full):
    out = b""
    for (name, _), (_, part, _, _, kind) in zip(INDEX, layout()[0]):
        _, ftype, size = field(name)
        value = row[name]
        data = slot_bytes(ftype, size, value)
        if kind == 2 and not full:
            data = data[: part - 3] + b"\0\0"
        out += (b"\x01" if value is None else b"\x00") + data
    return out


# ---- order reference -----------------------------------------------------------------------------------------

def order_strings():
    """40 strings of digits and lower-case letters, in a fixed shuffled order, many sharing 20+ characters.

    Over these characters the engine's collation (digits before letters, a text before its extensions)
    agrees with a byte order, so sqlite3's BINARY collation is an independent reference.
    """
    rng = random.Random(20240229)
    alphabet = "0123456789abcdefghijklmnopqrstuvwxyz"

    def word(n):
        return "".join(rng.choice(alphabet) for _ in range(n))

    shared = [word(20), word(22), word(25)]
    strings = ["", "0", "a", "a0", shared[0], shared[0] + "0", shared[0] + "z"]
    for base in shared:
        strings += [base + word(rng.randint(1, 40 - len(base))) for _ in range(6)]
    strings += [shared[1] + "m", shared[1] + "m"]  # equal values: only the record ids differ
    while len(strings) < 40:
        strings.append(word(rng.randint(1, 40)))
    rng.shuffle(strings)
    assert all(len(s) <= 40 for s in strings)
    return strings


def sqlite_order(strings):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE t (s TEXT)")
    db.executemany("INSERT INTO t VALUES (?)", [(s,) for s in strings])
    return [r[0] for r in db.execute("SELECT s FROM t ORDER BY s COLLATE BINARY")]


# ---- pages ---------------------------------------------------------------------------------------------------

def page_header():
    return (b"KVRP" + struct.pack("<iHiI", 1, PAGE_TYPE_TABLE_INDEX, -1, 0) + b"\0" * 4 +
            struct.pack("<iiH", -1, -1, 0) + b"\0" * 8)


def btree_page(is_root, is_leaf, prev, nxt, root_flag, entries, key_size=4, extended=False, extra=b""):
    """entries: (key bytes, value bytes, extension bytes or b"")."""
    data = struct.pack("<BBiiBBHHH", is_root, is_leaf, prev, nxt, root_flag, 1 if extended else 0,
                       key_size, len(entries), len(extra)) + extra
    for key, value, extension in entries:
        assert len(key) == key_size and len(extension) == (6 if extended else 0)
        data += key + value + extension
    page = page_header() + data
    assert len(page_header()) == PAGE_HEADER_SIZE and len(page) <= PAGE_SIZE
    return page + b"\0" * (PAGE_SIZE - len(page))


def map_entries(pairs):
    """Page-number map leaf entries in tree order: signed key, then the value's bytes."""
    ordered = sorted(pairs, key=lambda kv: (kv[0], struct.pack("<H", kv[1])))
    return [(struct.pack("<i", k), struct.pack("<H", v), b"") for k, v in ordered]


# Keys and values in the order the test inserts them.
LEAF_ENTRIES = [(256, 0x0001), (-7, 0x1234), (70000, 0xFFFF), (3, 0x0203), (255, 0x0100), (256, 0x0100)]
SPLIT_ENTRIES = [(1000, 10), (-50, 11), (65536, 12), (0, 13), (255, 14), (2, 15), (-1, 16), (128, 17),
                 (65535, 18), (1, 19), (100, 20), (256, 21)]
EXTENDED_ENTRIES = [(9, 0x0900), (-3, 0x0300), (40, 0x4000), (12, 0x1200)]


def split_pages():
    leaves = map_entries(SPLIT_ENTRIES)
    half = len(leaves) // 2
    left = btree_page(0, 1, -1, 2, 1, leaves[:half])
    right = btree_page(0, 1, 1, -1, 1, leaves[half:])
    root = btree_page(1, 0, -1, -1, 1, [(b"\0" * 4, struct.pack("<i", 1), b""),
                                        (leaves[half][0], struct.pack("<i", 2), b"")])
    return root, left, right


def extended_page():
    entries = [(k, v, bytes(0xE0 + i for _ in range(6)))
               for i, (k, v, _) in enumerate(map_entries(EXTENDED_ENTRIES))]
    return btree_page(1, 1, -1, -1, 1, entries, extended=True, extra=b"\xAA\xBB\xCC\xDD")


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    rows, key_size, full_size = layout()
    write("key_record_layout.bin",
          struct.pack("<i", len(rows)) + b"".join(struct.pack("<5i", *r) for r in rows) +
          struct.pack("<ii", key_size, full_size))
    for tag, row in (("row1", ROW1), ("row2", ROW2)):
        key, full = make_key(row, False), make_key(row, True)
        assert len(key) == key_size and len(full) == full_size
        write("key_%s_key.bin" % tag, key)
        write("key_%s_full.bin" % tag, full)

    strings = order_strings()
    write("key_order_input.bin", "".join(s + "\n" for s in strings).encode("ascii"))
    write("key_order_sqlite.bin", "".join(s + "\n" for s in sqlite_order(strings)).encode("ascii"))

    write("page_leaf.bin", btree_page(1, 1, -1, -1, 1, map_entries(LEAF_ENTRIES)))
    root, left, right = split_pages()
    write("page_split_root.bin", root)
    write("page_split_left.bin", left)
    write("page_split_right.bin", right)
    write("page_leaf_extended.bin", extended_page())


if __name__ == "__main__":
    main()
