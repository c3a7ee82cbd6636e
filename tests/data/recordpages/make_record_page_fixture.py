#!/usr/bin/env python3
"""Makes the record page fixture once (run by hand; the tests never run Python).

Every byte is packed here with struct (little-endian) from the formats below, never by the engine.
tests/storage/TestKVRRecordPages.cpp inserts the records of records.bin into a disk table of a 4096-byte
page file, replays the same deletes, insert and update, commits, reads the record page straight from the
file and compares its data area with page_data.bin, then reads the table back in storage order against
readback.bin.

Record layout (four fields, no other definition):
  memory record, 16 bytes: u8 NULL bitmap (bit i set = field i NULL), A i32, M 10-byte BLOB reference
    {PageNo i32, BlobID i16, handle u32}, D u8
  disk record, 12 bytes:   the same with the BLOB reference cut to its stored 6 bytes {PageNo, BlobID}
  field order: A (field 0), M (field 1), D (field 2); the bitmap has one byte.
Record page data area (D = 4096 - 40 = 4056 bytes):
  R = floor(8 (D - 1) / (8 S + 1)) = 334 slots of S = 12 bytes, behind a bitmap of B = ceil(R / 8) = 42
  bytes: slot i used = bit (i mod 8) of bitmap byte (i div 8), least significant bit first; slot i at
  B + i * S. The lowest free slot takes an insert. A slot never used is zero (a new page is zero-filled).
  A delete clears the slot's bit; the slot keeps the bytes it held (the test accepts zeroes there too).

Operations (OPS below), in order, on an empty table: insert records 0..11 (slots 0..11), delete slots 3
and 9, insert record 12 (slot 3, the lowest free one), update slot 5 with record 13.

Files (written into this folder):
  records.bin    the 14 memory records, 16 bytes each, in record order
  page_data.bin  the expected data area of the table's one record page (4056 bytes)
  readback.bin   the live records in storage order as the table reads them back: memory records whose
                 BLOB handle is 0 (a disk record carries no handle)
Run from anywhere:  python3 make_record_page_fixture.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

PAGE_SIZE, PAGE_HEADER_SIZE = 4096, 40
DATA_SIZE = PAGE_SIZE - PAGE_HEADER_SIZE
MEMORY_SIZE, DISK_SIZE = 16, 12
RECORDS_PER_PAGE = (8 * (DATA_SIZE - 1)) // (8 * DISK_SIZE + 1)
BITMAP_SIZE = (RECORDS_PER_PAGE + 7) // 8

# (null bitmap, A, (BLOB page, BLOB id, handle), D); values chosen so that every byte of a field differs.
RECORDS = [
    (0x00, 0x01020304, (0x11121314, 0x2122, 0x31323334), 0x41),
    (0x00, -1, (-1, 0xFFFF, 0xFFFFFFFF), 0xFF),
    (0x01, 0, (0x00000A0B, 0x0C0D, 0x0E0F1011), 0x12),           # A NULL
    (0x02, 0x7FFFFFFF, (0, 0, 0), 0x00),                          # M NULL
    (0x04, -0x80000000, (0x00C0FFEE, 0x00FF, 0x00000001), 0x00),  # D NULL
    (0x07, 0, (0, 0, 0), 0),                                      # all NULL
    (0x00, 6, (66, 6, 666), 0x66),
    (0x00, 7, (77, 7, 777), 0x77),
    (0x00, 8, (88, 8, 888), 0x88),
    (0x00, 9, (99, 9, 999), 0x99),
    (0x00, 10, (1010, 10, 101010), 0xAA),
    (0x00, 11, (1111, 11, 111111), 0xBB),
    (0x00, 0x0C0C0C0C, (0x1212, 0x1212, 0x12121212), 0xCC),
    (0x02, 0x0D0D0D0D, (0, 0, 0), 0xDD),
]

# ("insert", record) / ("delete", slot) / ("update", slot, record)
OPS = [("insert", i) for i in range(12)] + [("delete", 3), ("delete", 9), ("insert", 12), ("update", 5, 13)]


def memory_record(rec, handle=True):
    bitmap, a, (page, blob_id, hnd), d = rec
    return struct.pack("<BiiHIB", bitmap, a, page, blob_id, hnd if handle else 0, d)


def disk_record(rec):
    bitmap, a, (page, blob_id, _), d = rec
    return struct.pack("<BiiHB", bitmap, a, page, blob_id, d)


def main():
    assert RECORDS_PER_PAGE == 334 and BITMAP_SIZE == 42
    assert all(len(memory_record(r)) == MEMORY_SIZE and len(disk_record(r)) == DISK_SIZE for r in RECORDS)
    slots = [None] * RECORDS_PER_PAGE   # record number held, None when free
    data = bytearray(DATA_SIZE)
    for op in OPS:
        if op[0] == "insert":
            slot = slots.index(None)
            record = op[1]
        elif op[0] == "update":
            slot, record = op[1], op[2]
            assert slots[slot] is not None
        else:
            slots[op[1]] = None
            continue
        slots[slot] = record
        at = BITMAP_SIZE + slot * DISK_SIZE
        data[at:at + DISK_SIZE] = disk_record(RECORDS[record])
    for slot, record in enumerate(slots):
        if record is not None:
            data[slot // 8] |= 1 << (slot % 8)
    with open(os.path.join(HERE, "records.bin"), "wb") as f:
        f.write(b"".join(memory_record(r) for r in RECORDS))
    with open(os.path.join(HERE, "page_data.bin"), "wb") as f:
        f.write(bytes(data))
    with open(os.path.join(HERE, "readback.bin"), "wb") as f:
        f.write(b"".join(memory_record(RECORDS[r], handle=False) for r in slots if r is not None))


if __name__ == "__main__":
    main()
