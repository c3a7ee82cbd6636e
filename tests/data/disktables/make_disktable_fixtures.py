#!/usr/bin/env python3
"""Makes the disk table fixtures once (run by hand; the tests never run Python).

Every file is packed field by field with Python's struct module (little-endian, nothing between fields)
from the stored layouts, never by the engine:

  field list   i32 count, then per field: u8 L, L name bytes, i32 ObjectID, u8 StorageType, u8 DataType,
               i32 Size, [u8 BLOB algorithm, u8 BLOB mode, i32 BLOB block size: storage types 18..20 only],
               i64 AutoincIncrement, i64 AutoincInitialValue, i64 AutoincMinValue, i64 AutoincMaxValue,
               u8 AutoincCycled, then the default value: u8 StorageType, u8 null flag (255 = NULL, nothing
               follows)
  table state  i32 n (the field count), n x i64 the last autoincrement value of each field, i32
               ChangeCounter, i32 RecordCount (its low 32 bits): 12 + 8n bytes

The table is PEOPLE of tests/storage/TestKVRDiskTables.cpp, created as the first object of a new database
file: the table takes object ID 1, its fields 2, 3, ... in order. Its fields and types:
  ID     INTEGER        storage 7 (i32), data type 7
  SEQ    AUTOINC        storage 7, data type 12
  NAME   STRING(24)     storage 3, data type 2, size 24
  SCORE  INTEGER        storage 7, data type 7
  NOTE   MEMO           storage 19, data type 33, BLOB algorithm 0 (none), mode 0, block 102400
  PIC    BLOB           storage 18, data type 31, BLOB algorithm 1 (zlib), mode 0, block 102400
Every field has the settings a new definition has: autoincrement increment 1, initial 0, min 0, max
2^63 - 1, not cycled, and a NULL default of no storage type (00 FF).

The two state files count what the persistence test's script does (see the comments below).
Run from anywhere:  python3 make_disktable_fixtures.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
INT64_MAX = 2**63 - 1
NULL_DEFAULT = struct.pack("<BB", 0, 255)


def field(name, object_id, storage_type, data_type, size, blob=None):
    b = name.encode("cp1252")
    out = struct.pack("<B", len(b)) + b + struct.pack("<iBBi", object_id, storage_type, data_type, size)
    if 18 <= storage_type <= 20:
        out += struct.pack("<BBi", *blob)
    return out + struct.pack("<qqqqB", 1, 0, 0, INT64_MAX, 0) + NULL_DEFAULT


def people_fields(blobs):
    fields = [("ID", 7, 7, 0, None), ("SEQ", 7, 12, 0, None), ("NAME", 3, 2, 24, None), ("SCORE", 7, 7, 0, None)]
    if blobs:
        fields += [("NOTE", 19, 33, 0, (0, 0, 102400)), ("PIC", 18, 31, 0, (1, 0, 102400))]
    items = [field(name, 2 + i, st, dt, size, blob) for i, (name, st, dt, size, blob) in enumerate(fields)]
    return struct.pack("<i", len(items)) + b"".join(items)


def state(autoinc, change_counter, record_count):
    return (struct.pack("<i", len(autoinc)) + b"".join(struct.pack("<q", v) for v in autoinc) +
            struct.pack("<ii", change_counter, record_count & 0xFFFFFFFF))


# The script: 16 inserts (SEQ 1..16), 4 updates, 3 deletes, 1 insert (SEQ 17).
AFTER_SCRIPT = state([0, 17, 0, 0, 0, 0], 16 + 4 + 3 + 1, 16 - 3 + 1)
# Then twice: an emptying (one more change, no rows, the counters from 0) and one insert (SEQ 1).
AFTER_EMPTYING = state([0, 1, 0, 0, 0, 0], 24 + 2 * 2, 1)

FILES = {
    "people_fields.bin": people_fields(True),
    "people_fields_noblobs.bin": people_fields(False),
    "people_state_after_script.bin": AFTER_SCRIPT,
    "people_state_after_emptying.bin": AFTER_EMPTYING,
}

assert len(AFTER_SCRIPT) == 12 + 8 * 6
for name, data in FILES.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
    print(name, len(data))
