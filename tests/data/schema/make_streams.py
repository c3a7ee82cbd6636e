#!/usr/bin/env python3
"""Makes the schema definition stream fixtures once (run by hand; the tests never run Python).

Every stream is packed field by field from the layout of the definition streams, little-endian, nothing
between fields:
  base part        u8 L, L name bytes (Windows-1252), i32 ObjectID
  field            base, u8 StorageType, u8 DataType, i32 Size, [u8 BLOB algorithm, u8 BLOB mode,
                   i32 BLOB block size: storage types 18..20 only], i64 AutoincIncrement,
                   i64 AutoincInitialValue, i64 AutoincMinValue, i64 AutoincMaxValue, u8 AutoincCycled,
                   DefaultValue
  value            u8 StorageType, u8 null flag (0 = a value follows, 255 = NULL and nothing more),
                   i32 DataSize, DataSize bytes (a text with its zero terminator)
  index column     u8 L, L name bytes, u8 Descending, u8 CaseInsensitive, i32 MaxIndexedSize
  index            base, u8 IndexKind, u8 Unique, u8 Primary, i32 column count N, i32 RootPageNo,
                   N columns
  not null, check  base, i32 ReservedID, i32 TableID, i32 TargetID, three names each as u8 n = len + 1
                   and n bytes (u8 len, then the characters); check: MinValue, MaxValue
  unique, primary  base, the three i32 IDs, three names each as i32 n = len + 1 and n bytes (u8 len, then
                   the characters), i32 column count M, M x (i32 field ObjectID, i32 n, n name bytes)
  list             i32 count, then the items; a constraint list puts a u8 type before each item
                   (0 primary key, 2 unique, 3 not null, 4 check)
Run from anywhere:  python3 make_streams.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
INT64_MAX = 2**63 - 1

# Storage and data type codes used here.
ST_STRING, ST_INTEGER, ST_DOUBLE, ST_MEMO = 3, 7, 13, 19
DT_STRING, DT_INTEGER, DT_AUTOINC, DT_DOUBLE, DT_MEMO = 2, 7, 12, 21, 33


def text_bytes(s):
    return s.encode("cp1252")


def length_byte_name(s):
    b = text_bytes(s)
    assert len(b) <= 255
    return struct.pack("<B", len(b)) + b


def base(name, object_id):
    return length_byte_name(name) + struct.pack("<i", object_id)


def null_value(storage_type):
    return struct.pack("<BB", storage_type, 255)


def value(storage_type, data):
    return struct.pack("<BBi", storage_type, 0, len(data)) + data


def text_value(s):
    return value(ST_STRING, text_bytes(s) + b"\0")


def field(name, object_id, storage_type, data_type, size, default,
          blob=(0, 0, 102400), autoinc=(1, 0, 0, INT64_MAX, 0)):
    out = base(name, object_id) + struct.pack("<BBi", storage_type, data_type, size)
    if 18 <= storage_type <= 20:
        out += struct.pack("<BBi", *blob)
    return out + struct.pack("<qqqqB", *autoinc) + default


def index_column(name, descending, case_insensitive, max_indexed_size):
    return length_byte_name(name) + struct.pack("<BBi", descending, case_insensitive, max_indexed_size)


def index(name, object_id, unique, primary, root_page_no, columns):
    out = base(name, object_id) + struct.pack("<BBBii", 0, unique, primary, len(columns), root_page_no)
    return out + b"".join(index_column(*c) for c in columns)


def byte_pair_name(s):
    b = text_bytes(s)
    assert len(b) <= 254
    return struct.pack("<BB", len(b) + 1, len(b)) + b


def int_pair_name(s):
    b = text_bytes(s)
    assert len(b) <= 255
    return struct.pack("<iB", len(b) + 1, len(b)) + b


def not_null(name, object_id, ids, names):
    return base(name, object_id) + struct.pack("<iii", *ids) + b"".join(byte_pair_name(n) for n in names)


def check(name, object_id, ids, names, min_value, max_value):
    return not_null(name, object_id, ids, names) + min_value + max_value


def unique(name, object_id, ids, names, columns):
    out = base(name, object_id) + struct.pack("<iii", *ids) + b"".join(int_pair_name(n) for n in names)
    out += struct.pack("<i", len(columns))
    return out + b"".join(struct.pack("<i", field_id) + int_pair_name(n) for field_id, n in columns)


def listed(items):
    return struct.pack("<i", len(items)) + b"".join(items)


FIELD_ID = field("ID", 5, ST_INTEGER, DT_INTEGER, 0, null_value(ST_INTEGER))
FIELD_NAME = field("NAME", 8, ST_STRING, DT_STRING, 30, text_value("Caf\xe9"))
FIELD_PRICE = field("PRICE", 7, ST_DOUBLE, DT_DOUBLE, 0, value(ST_DOUBLE, struct.pack("<d", 1.5)))
FIELD_NOTES = field("NOTES", 6, ST_MEMO, DT_MEMO, 0, null_value(0), blob=(1, 6, 65536))
FIELD_SEQ = field("SEQ", 9, ST_INTEGER, DT_AUTOINC, 0, null_value(ST_INTEGER),
                  autoinc=(3, 100, -5, 1000000, 1))

INDEX_NAME_ID = index("IDX_NAME_ID", 20, 0xFF, 0, 1234, [("NAME", 0, 0xFF, 20), ("ID", 0xFF, 0, 0)])
INDEX_PK = index("PK_ID", 21, 0xFF, 0xFF, 77, [("ID", 0, 0, 0)])

CONSTRAINTS = [
    (0, unique("PK_T", 30, (0, 1, 21), ("", "T", "PK_ID"), [(5, "ID")])),
    (2, unique("UQ_NAME", 31, (0, 1, 20), ("", "T", "IDX_NAME_ID"), [(8, "NAME"), (5, "ID")])),
    (3, not_null("NN_NAME", 32, (0, 1, 8), ("", "T", "NAME"))),
    (4, check("CK_PRICE", 33, (0, 1, 7), ("", "T", "PRICE"),
              value(ST_DOUBLE, struct.pack("<d", 0.5)), value(ST_INTEGER, struct.pack("<i", 1000)))),
]

FILES = {
    "field_id.bin": FIELD_ID,
    "field_name.bin": FIELD_NAME,
    "field_price.bin": FIELD_PRICE,
    "field_notes.bin": FIELD_NOTES,
    "field_seq.bin": FIELD_SEQ,
    "field_list.bin": listed([FIELD_ID, FIELD_NAME, FIELD_PRICE, FIELD_NOTES, FIELD_SEQ]),
    "index_name_id.bin": INDEX_NAME_ID,
    "index_list.bin": listed([INDEX_NAME_ID, INDEX_PK]),
    "constraint_list.bin": listed([struct.pack("<B", t) + item for t, item in CONSTRAINTS]),
}

# The INTEGER field with a NULL default, as the format table spells it out byte by byte.
assert FIELD_ID == bytes.fromhex(
    "024944" "05000000" "07" "07" "00000000" "0100000000000000" "0000000000000000" "0000000000000000"
    "ffffffffffffff7f" "00" "07ff")
assert len(FIELD_ID) == 48
assert byte_pair_name("T") == bytes.fromhex("020154") and byte_pair_name("") == bytes.fromhex("0100")
assert value(ST_DOUBLE, struct.pack("<d", 1.5))[:6] == bytes.fromhex("0d0008000000")

for file_name, data in FILES.items():
    with open(os.path.join(HERE, file_name), "wb") as f:
        f.write(data)
