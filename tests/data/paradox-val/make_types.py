#!/usr/bin/env python3
"""Writes TYPES.DB and TYPES.VAL: a table with one field of each logical type and a validity-check file
with a minimum, maximum and default for each, laid out byte by byte from the .VAL description in
tests/data/paradox-samples/descriptions/Validation.md and the .DB header description in PxFORMAT.txt.

Run from this folder: python3 make_types.py. The expected values in tests/bde/TestParadoxVal.cpp are the
Python values below (date.toordinal() for dates, milliseconds for times)."""
import datetime
import struct

# ---- value encodings of a record (and of a check's values) -------------------------------------------------

def enc_int(value, size):
    # Big-endian two's complement with the sign bit flipped.
    raw = value % (1 << (8 * size))
    return (raw ^ (1 << (8 * size - 1))).to_bytes(size, 'big')

def enc_double(value):
    # Big-endian IEEE double: positive values with the sign bit flipped, negative ones with every bit inverted.
    bits = int.from_bytes(struct.pack('>d', value), 'big')
    bits = bits ^ (1 << 63) if value >= 0 else ~bits & ((1 << 64) - 1)
    return bits.to_bytes(8, 'big')

def enc_alpha(text, size):
    return text.ljust(size, b'\0')

def ms_of_day(h, m, s, ms=0):
    return ((h * 60 + m) * 60 + s) * 1000 + ms

def stamp_ms(dt):
    # Milliseconds with 0001-01-01 00:00 = 86400000 (day 1).
    day = dt.date().toordinal()
    return day * 86400000 + ms_of_day(dt.hour, dt.minute, dt.second, dt.microsecond // 1000)

# ---- the fields: (name, type byte, size byte, bytes in a record, minimum, maximum, default) -----------------
# Code page 850: the Alpha default b'Caf\x82' is 'Café' (0x82 is 'é' in cp850, 0xE9 in Windows-1252).
FIELDS = [
    (b'Name',   0x01, 10, 10, enc_alpha(b'Ab', 10), enc_alpha(b'Zz', 10), enc_alpha(b'Caf\x82', 10)),
    (b'Small',  0x03, 2, 2, enc_int(-100, 2), enc_int(1000, 2), enc_int(7, 2)),
    (b'Big',    0x04, 4, 4, enc_int(-2000000, 4), enc_int(2000000000, 4), enc_int(123456, 4)),
    (b'Num',    0x06, 8, 8, enc_double(-1.5), enc_double(1e6), enc_double(3.25)),
    (b'Money',  0x05, 8, 8, enc_double(-10.5), enc_double(99999.99), enc_double(0.0)),
    (b'Day',    0x02, 4, 4, enc_int(datetime.date(1999, 12, 31).toordinal(), 4),     # 730119
                            enc_int(datetime.date(2018, 1, 1).toordinal(), 4),       # 736695
                            enc_int(datetime.date(2000, 2, 29).toordinal(), 4)),     # 730179
    (b'Clock',  0x14, 4, 4, enc_int(ms_of_day(8, 0, 0), 4),                           # 28800000
                            enc_int(ms_of_day(17, 30, 0, 500), 4),                   # 63000500
                            enc_int(ms_of_day(12, 0, 0), 4)),                        # 43200000
    (b'Stamp',  0x15, 8, 8, enc_double(stamp_ms(datetime.datetime(2020, 2, 1, 1, 0, 1))),   # 63716202001000
                            enc_double(stamp_ms(datetime.datetime(9999, 12, 31, 23, 59, 59, 999000))),
                            enc_double(stamp_ms(datetime.datetime(1, 1, 1)))),              # 86400000
    (b'Flag',   0x09, 1, 1, None, None, b'\x80'),                                     # default false
    (b'Serial', 0x16, 4, 4, enc_int(10, 4), enc_int(99999, 4), None),
]
RECORD_SIZE = sum(f[3] for f in FIELDS)   # 53

# ---- TYPES.DB: a header of 2048 bytes and no data block ----------------------------------------------------
def make_db():
    h = bytearray(2048)
    struct.pack_into('<H', h, 0x00, RECORD_SIZE)   # record size
    struct.pack_into('<H', h, 0x02, 2048)          # header size
    h[0x04] = 2                                    # file type: unkeyed data file
    h[0x05] = 2                                    # block size 2 KB
    struct.pack_into('<I', h, 0x06, 0)             # records
    struct.pack_into('<H', h, 0x0A, 0)             # blocks in use
    struct.pack_into('<H', h, 0x0C, 0)             # blocks in the file
    struct.pack_into('<H', h, 0x0E, 1)             # first data block
    struct.pack_into('<H', h, 0x10, 0)             # last block in use
    struct.pack_into('<H', h, 0x21, len(FIELDS))   # fields
    struct.pack_into('<H', h, 0x23, 0)             # key fields
    h[0x39] = 0x0B                                 # file version 5.x
    struct.pack_into('<H', h, 0x58, 0x010B)        # version again, as Paradox writes it
    struct.pack_into('<H', h, 0x5A, 0x010B)
    struct.pack_into('<I', h, 0x5C, 0)             # not encrypted
    struct.pack_into('<H', h, 0x64, len(FIELDS) + 1)
    struct.pack_into('<H', h, 0x6A, 850)           # code page
    at = 0x78
    for name, ftype, size, *_ in FIELDS:           # field list: type byte, size byte
        h[at], h[at + 1] = ftype, size
        at += 2
    at += 4                                        # tableNamePtr
    at += 4 * len(FIELDS)                          # fieldNamePtrArray
    h[at:at + 9] = b'TYPES.DB\0'                   # table name in 79 bytes
    at += 79
    for name, *_ in FIELDS:                        # field names, each ending in a zero
        h[at:at + len(name) + 1] = name + b'\0'
        at += len(name) + 1
    for i in range(len(FIELDS)):                   # field numbers
        struct.pack_into('<H', h, at, i + 1)
        at += 2
    h[at:at + 6] = b'ascii\0'                      # sort order
    return bytes(h)

# ---- TYPES.VAL --------------------------------------------------------------------------------------------
POINTER = 0x00C0FFEE   # the checks' pointers are Paradox's memory addresses: only non-zero matters

def make_val():
    body = bytearray()
    checks = 0
    for index, (name, ftype, size, nbytes, lo, hi, default) in enumerate(FIELDS):
        picture = b'&*?\0' if name == b'Name' else b''     # a picture on the Alpha field, after its values
        lookup = b'other.db'.ljust(0x50, b'\0') if name == b'Big' else b''   # a lookup after the Long's values
        check = bytearray(0x1C)
        check[0x00] = index                                       # field number - 1
        check[0x01] = len(picture)                                # picture bytes with its zero
        check[0x02] = 1 if name in (b'Name', b'Flag', b'Day') else 0   # required
        check[0x03] = 0                                           # lookup mode
        struct.pack_into('<I', check, 0x04, POINTER if lookup else 0)
        struct.pack_into('<I', check, 0x08, POINTER)              # internal pointer
        struct.pack_into('<I', check, 0x0C, POINTER if lo else 0)
        struct.pack_into('<I', check, 0x10, POINTER if hi else 0)
        struct.pack_into('<I', check, 0x14, POINTER if default else 0)
        struct.pack_into('<I', check, 0x18, POINTER if picture else 0)
        # The parts present, in the order minimum, maximum, default, picture, lookup.
        for part in (lo, hi, default):
            if part:
                assert len(part) == nbytes
                check += part
        check += picture + lookup
        body += check
        checks += 1
    footer_at = 0x35 + len(body)
    header = bytearray(0x35)
    header[0x00] = 0                                # change count
    header[0x01] = 0x0B                             # version
    header[0x02] = checks                           # checks
    struct.pack_into('<I', header, 0x03, POINTER)   # internal pointer
    struct.pack_into('<I', header, 0x09, footer_at) # footer position
    struct.pack_into('<I', header, 0x0D, 0)         # no referential integrity
    footer = bytearray()
    footer += struct.pack('<H', len(FIELDS))        # fields
    footer += b'\0\0\0\0'                           # 4 unknown bytes
    for i in range(len(FIELDS)):                    # field numbers
        footer += struct.pack('<H', i + 1)
    for name, ftype, size, *_ in FIELDS:            # type byte, size byte: as the table's header
        footer += bytes([ftype, size])
    footer += b'TYPES.DB'.ljust(0x4F, b'\0')        # table name in 0x4F bytes
    for name, *_ in FIELDS:                         # field names
        footer += name + b'\0'
    return bytes(header + body + footer)

if __name__ == '__main__':
    with open('TYPES.DB', 'wb') as f:
        f.write(make_db())
    with open('TYPES.VAL', 'wb') as f:
        f.write(make_val())
