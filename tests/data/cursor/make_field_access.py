#!/usr/bin/env python3
"""Makes field_access.txt once (run by hand; the tests never run Python).

The cursor's dataset field access (SetFieldData / GetFieldData) over a table of one field of every data
type, worked out here from the formats below with struct (little-endian), cp1252 and utf-16-le, never by
the engine. tests/storage/TestKVRCursor.cpp sets the same inputs through a cursor and compares whole
record buffers and dataset buffers byte for byte.

Memory record: B = ceil(n / 8) bytes of NULL bitmap (bit i % 8 of byte i // 8 set = field i NULL), then
each field's slot, back to back in field order. A cursor's record buffer adds the 6-byte record ID and a
flag byte after the record. Slots by data type:
  CHAR, STRING, GUID      Size + 1 bytes: Windows-1252 text, zero-terminated, zero after it
  WIDECHAR, WIDESTRING    (Size + 1) * 2 bytes: UTF-16LE, likewise
  SHORTINT, BYTE, AUTOINCSHORTINT, AUTOINCBYTE                   1 byte  (i8 / u8)
  SMALLINT, WORD, AUTOINCSMALLINT, AUTOINCWORD, LOGICAL           2 bytes (i16 / u16)
  INTEGER, CARDINAL, AUTOINC, AUTOINCINTEGER, AUTOINCCARDINAL, DATE (day number), TIME (ms), SINGLE
                                                                  4 bytes
  LARGEINT, AUTOINCLARGEINT, FLOAT, CURRENCY (a double), DATETIME and TIMESTAMP (i32 day, i32 ms)
                                                                  8 bytes
  EXTENDED  10 bytes, x87 80-bit: u64 significand with an explicit integer bit, then u16 sign (bit 15)
            and exponent biased by 16383
  BYTES, VARBYTES  Size + 1 bytes
  BLOB, GRAPHIC, MEMO, FORMATTEDMEMO, WIDEMEMO  10 bytes (the BLOB reference)
Dataset buffer (what SetFieldData reads and GetFieldData writes):
  SHORTINT i16, BYTE u16; AUTOINCSHORTINT, AUTOINCSMALLINT i32; AUTOINCBYTE, AUTOINCWORD i32 (zero-extended);
  CARDINAL i64 (zero-extended); SINGLE, EXTENDED a double; texts their slot; the BLOB family nothing;
  every other type its slot bytes.
Set: no input = NULL; a text whose first character is zero = NULL; a NULL slot is zeroed whole, but a BLOB
slot keeps its reference. A text of at most Size characters is kept and its slot zeroed after it; a longer
one is refused with 37700 (the text is read up to Size + 1 characters, the width of a dataset's buffer). An
integer the column cannot hold is refused with 37700, a NaN with 37003, a SINGLE beyond the float range
with 37700, any value of the BLOB family with 37702; a refused input changes nothing.

Each case starts from its own record buffer: every slot 0xA5, the trailer 0xB6, the bitmap 0x55 (even
fields NULL), but the case's field is not NULL when the case stores NULL (so that the bit is seen to set)
and NULL otherwise (so that a stored value is seen to clear it and a refused one to leave it), unless the
case says otherwise (a BLOB field not NULL shows that GetFieldData copies nothing).

Lines of field_access.txt (fields separated by blanks, "-" stands for no bytes):
  field <name> <data type code> <Size> <MemoryOffset> <MemoryDataSize>
  record <memory record size D> <record buffer size D + 7> <dataset buffer size>
  case <label> <field name> <input hex or NULL> <native code> <start buffer hex> <buffer after SetFieldData hex>
       <GetFieldData result 0/1> <dataset buffer after GetFieldData hex>
The dataset buffer is filled with 0xEE before GetFieldData, so its hex shows how many bytes were written.
Run from anywhere:  python3 make_field_access.py
"""
import math
import os
import struct
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))

SLOT_FILL = 0xA5
TRAILER_FILL = 0xB6
OUT_FILL = 0xEE
OUT_SIZE = 40
TRAILER_SIZE = 7
FLT_MAX = struct.unpack('<f', bytes.fromhex('ffff7f7f'))[0]
DBL_MAX = struct.unpack('<d', bytes.fromhex('ffffffffffffef7f'))[0]

OUT_OF_RANGE = 37700
NAN_REFUSED = 37003
BLOB_REFUSED = 37702

# (name, data type code, Size); the data type codes are the engine's stored numbers.
FIELDS = [
    ('T_CHAR', 1, 5), ('T_STRING', 2, 8), ('T_WIDECHAR', 3, 3), ('T_WIDESTRING', 4, 6),
    ('I_SHORTINT', 5, 0), ('I_SMALLINT', 6, 0), ('I_INTEGER', 7, 0), ('I_LARGEINT', 8, 0),
    ('I_BYTE', 9, 0), ('I_WORD', 10, 0), ('I_CARDINAL', 11, 0),
    ('A_AUTOINC', 12, 0), ('A_SHORTINT', 13, 0), ('A_SMALLINT', 14, 0), ('A_INTEGER', 15, 0),
    ('A_LARGEINT', 16, 0), ('A_BYTE', 17, 0), ('A_WORD', 18, 0), ('A_CARDINAL', 19, 0),
    ('F_SINGLE', 20, 0), ('F_FLOAT', 21, 0), ('F_EXTENDED', 22, 0), ('B_LOGICAL', 23, 0),
    ('F_CURRENCY', 24, 0), ('D_DATE', 25, 0), ('D_TIME', 26, 0), ('D_DATETIME', 27, 0),
    ('D_TIMESTAMP', 28, 0), ('Y_BYTES', 29, 4), ('Y_VARBYTES', 30, 4),
    ('L_BLOB', 31, 0), ('L_GRAPHIC', 32, 0), ('L_MEMO', 33, 0), ('L_FORMATTEDMEMO', 34, 0),
    ('L_WIDEMEMO', 35, 0), ('T_GUID', 36, 38),
]
NARROW_TEXT = {1, 2, 36}
WIDE_TEXT = {3, 4}
BLOB_FAMILY = {31, 32, 33, 34, 35}
FIXED_SLOT = {5: 1, 9: 1, 13: 1, 17: 1, 6: 2, 10: 2, 14: 2, 18: 2, 23: 2,
              7: 4, 11: 4, 12: 4, 15: 4, 19: 4, 20: 4, 25: 4, 26: 4,
              8: 8, 16: 8, 21: 8, 24: 8, 27: 8, 28: 8, 22: 10}
# Integer columns whose dataset width differs from the slot, or that are checked: data type ->
# (dataset struct format, slot struct format, lowest, highest).
CHECKED_INTEGER = {
    5: ('<h', '<b', -128, 127), 9: ('<H', '<B', 0, 255),
    13: ('<i', '<b', -128, 127), 14: ('<i', '<h', -32768, 32767),
    17: ('<i', '<B', 0, 255), 18: ('<i', '<H', 0, 65535),
    11: ('<q', '<I', 0, 4294967295),
}


def slot_size(dt, size):
    if dt in NARROW_TEXT or dt in (29, 30):
        return size + 1
    if dt in WIDE_TEXT:
        return (size + 1) * 2
    if dt in BLOB_FAMILY:
        return 10
    return FIXED_SLOT[dt]


def layout():
    bitmap = (len(FIELDS) + 7) // 8
    offsets, offset = [], bitmap
    for _, dt, size in FIELDS:
        offsets.append(offset)
        offset += slot_size(dt, size)
    return offsets, offset


OFFSETS, RECORD_SIZE = layout()
INDEX = {name: i for i, (name, _, _) in enumerate(FIELDS)}


# ---- x87 extended precision ----------------------------------------------------------------------------

def extended_from_double(d):
    """The 10 bytes of d as x87 extended: significand with its integer bit, then sign and exponent."""
    bits = struct.unpack('<Q', struct.pack('<d', d))[0]
    sign, exponent, fraction = bits >> 63, (bits >> 52) & 0x7FF, bits & ((1 << 52) - 1)
    if exponent == 0 and fraction == 0:
        biased, significand = 0, 0
    elif exponent == 0x7FF:
        biased, significand = 0x7FFF, (1 << 63) | (fraction << 11)
    elif exponent == 0:
        # A subnormal double, fraction * 2^-1074, is a normal extended number: move its top bit to bit 63.
        n = fraction.bit_length()
        biased, significand = n - 1 - 1074 + 16383, fraction << (64 - n)
    else:
        biased, significand = exponent - 1023 + 16383, (1 << 63) | (fraction << 11)
    return struct.pack('<QH', significand, (sign << 15) | biased)


def double_from_extended(b):
    """The nearest double to the x87 extended number in b (finite, normal or zero)."""
    significand, top = struct.unpack('<QH', b)
    sign, biased = top >> 15, top & 0x7FFF
    value = Fraction(significand) * Fraction(2) ** (biased - 16383 - 63)
    return math.copysign(float(value), -1.0 if sign else 1.0)


# ---- the conversion table ------------------------------------------------------------------------------

def stored(dt, size, data):
    """(native code, slot bytes or None for NULL) that SetFieldData gives for data (None = no input)."""
    if data is None:
        return 0, None
    if dt in NARROW_TEXT:
        if data[0] == 0:
            return 0, None
        n = data.index(0) if 0 in data else len(data)
        if n > size:
            return OUT_OF_RANGE, None
        return 0, data[:n].ljust(size + 1, b'\0')
    if dt in WIDE_TEXT:
        units = [data[i:i + 2] for i in range(0, len(data), 2)]
        if units[0] == b'\0\0':
            return 0, None
        n = units.index(b'\0\0') if b'\0\0' in units else len(units)
        if n > size:
            return OUT_OF_RANGE, None
        return 0, b''.join(units[:n]).ljust((size + 1) * 2, b'\0')
    if dt in BLOB_FAMILY:
        return BLOB_REFUSED, None
    if dt in CHECKED_INTEGER:
        wide, narrow, lo, hi = CHECKED_INTEGER[dt]
        v = struct.unpack(wide, data)[0]
        return (0, struct.pack(narrow, v)) if lo <= v <= hi else (OUT_OF_RANGE, None)
    if dt in (20, 21, 22, 24):
        d = struct.unpack('<d', data)[0]
        if math.isnan(d):
            return NAN_REFUSED, None
        if dt == 20:
            return (OUT_OF_RANGE, None) if abs(d) > FLT_MAX else (0, struct.pack('<f', d))
        if dt == 22:
            return 0, extended_from_double(d)
    return 0, data[:slot_size(dt, size)]


def read_back(dt, slot):
    """The dataset buffer bytes GetFieldData writes for a non-NULL slot."""
    if dt in BLOB_FAMILY:
        return b''
    if dt in CHECKED_INTEGER:
        wide, narrow, _, _ = CHECKED_INTEGER[dt]
        return struct.pack(wide, struct.unpack(narrow, slot)[0])
    if dt == 20:
        return struct.pack('<d', struct.unpack('<f', slot)[0])
    if dt == 22:
        return struct.pack('<d', double_from_extended(slot))
    return slot


def start_buffer(field, null):
    bitmap = bytearray([0x55] * ((len(FIELDS) + 7) // 8))
    i = INDEX[field]
    if null:
        bitmap[i // 8] |= 1 << (i % 8)
    else:
        bitmap[i // 8] &= ~(1 << (i % 8)) & 0xFF
    return bytearray(bitmap) + bytearray([SLOT_FILL] * (RECORD_SIZE - len(bitmap))) + \
        bytearray([TRAILER_FILL] * TRAILER_SIZE)


def case_line(label, field, data, start_null=None):
    i = INDEX[field]
    _, dt, size = FIELDS[i]
    code, slot = stored(dt, size, data)
    if start_null is None:
        start_null = not (code == 0 and slot is None)
    start = start_buffer(field, null=start_null)
    after = bytearray(start)
    if code == 0:
        if slot is None:
            if dt not in BLOB_FAMILY:
                after[OFFSETS[i]:OFFSETS[i] + slot_size(dt, size)] = bytes(slot_size(dt, size))
            after[i // 8] |= 1 << (i % 8)
        else:
            after[OFFSETS[i]:OFFSETS[i] + len(slot)] = slot
            after[i // 8] &= ~(1 << (i % 8)) & 0xFF
    not_null = not (after[i // 8] >> (i % 8)) & 1
    out = bytearray([OUT_FILL] * OUT_SIZE)
    if not_null:
        got = read_back(dt, bytes(after[OFFSETS[i]:OFFSETS[i] + slot_size(dt, size)]))
        out[:len(got)] = got
    hexed = 'NULL' if data is None else (data.hex() if data else '-')
    return ' '.join(['case', label, field, hexed, str(code), start.hex(), after.hex(), str(int(not_null)),
                     out.hex()])


def text(s):
    return s.encode('cp1252') + b'\0'


def wide(s):
    return s.encode('utf-16-le') + b'\0\0'


def i16(v): return struct.pack('<h', v)
def u16(v): return struct.pack('<H', v)
def i32(v): return struct.pack('<i', v)
def u32(v): return struct.pack('<I', v)
def i64(v): return struct.pack('<q', v)
def u64(v): return struct.pack('<Q', v)
def f64(v): return struct.pack('<d', v)


NAN = f64(float('nan'))

CASES = [
    # 8-bit and UTF-16 texts: kept whole with the rest of the slot zeroed, refused beyond Size, empty as NULL
    ('char_short', 'T_CHAR', text('abc')),
    ('char_exactly_size', 'T_CHAR', text('abcde')),
    ('char_longer_refused', 'T_CHAR', text('abcdefgh')),
    ('char_no_terminator_refused', 'T_CHAR', b'vwxyz12'),
    ('char_empty_is_null', 'T_CHAR', text('')),
    ('char_cp1252', 'T_CHAR', text('Caf\xe9')),
    ('string_euro', 'T_STRING', text('x\u20acy')),
    ('string_longer_refused', 'T_STRING', text('0123456789')),
    ('widechar_short', 'T_WIDECHAR', wide('ab')),
    ('widechar_longer_refused', 'T_WIDECHAR', wide('abcdef')),
    ('widechar_empty_is_null', 'T_WIDECHAR', wide('')),
    ('widestring_accents', 'T_WIDESTRING', wide('h\xe9llo')),
    ('widestring_longer_refused', 'T_WIDESTRING', wide('Gr\xfc\xdfe aus K\xf6ln')),
    ('widestring_empty_is_null', 'T_WIDESTRING', wide('')),
    ('guid', 'T_GUID', text('{6F9619FF-8B86-D011-B42D-00C04FC964FF}')),
    ('guid_empty_is_null', 'T_GUID', text('')),
    # integers: the narrow kinds from a wider dataset buffer, checked; the others raw
    ('shortint_min', 'I_SHORTINT', i16(-128)),
    ('shortint_max', 'I_SHORTINT', i16(127)),
    ('shortint_minus_5', 'I_SHORTINT', i16(-5)),
    ('shortint_above', 'I_SHORTINT', i16(128)),
    ('shortint_below', 'I_SHORTINT', i16(-129)),
    ('smallint_min', 'I_SMALLINT', i16(-32768)),
    ('smallint_max', 'I_SMALLINT', i16(32767)),
    ('integer_min', 'I_INTEGER', i32(-2 ** 31)),
    ('integer_max', 'I_INTEGER', i32(2 ** 31 - 1)),
    ('largeint_min', 'I_LARGEINT', i64(-2 ** 63)),
    ('largeint_max', 'I_LARGEINT', i64(2 ** 63 - 1)),
    ('byte_min', 'I_BYTE', u16(0)),
    ('byte_max', 'I_BYTE', u16(255)),
    ('byte_above', 'I_BYTE', u16(256)),
    ('byte_far_above', 'I_BYTE', u16(65535)),
    ('word_min', 'I_WORD', u16(0)),
    ('word_max', 'I_WORD', u16(65535)),
    ('cardinal_min', 'I_CARDINAL', i64(0)),
    ('cardinal_max', 'I_CARDINAL', i64(4294967295)),
    ('cardinal_above', 'I_CARDINAL', i64(4294967296)),
    ('cardinal_negative', 'I_CARDINAL', i64(-1)),
    ('autoinc_min', 'A_AUTOINC', i32(-2 ** 31)),
    ('autoinc_max', 'A_AUTOINC', i32(2 ** 31 - 1)),
    ('autoincshortint_min', 'A_SHORTINT', i32(-128)),
    ('autoincshortint_max', 'A_SHORTINT', i32(127)),
    ('autoincshortint_above', 'A_SHORTINT', i32(128)),
    ('autoincshortint_below', 'A_SHORTINT', i32(-129)),
    ('autoincsmallint_min', 'A_SMALLINT', i32(-32768)),
    ('autoincsmallint_max', 'A_SMALLINT', i32(32767)),
    ('autoincsmallint_above', 'A_SMALLINT', i32(37700)),
    ('autoincsmallint_below', 'A_SMALLINT', i32(-32769)),
    ('autoincinteger_min', 'A_INTEGER', i32(-2 ** 31)),
    ('autoincinteger_max', 'A_INTEGER', i32(2 ** 31 - 1)),
    ('autoinclargeint_min', 'A_LARGEINT', i64(-2 ** 63)),
    ('autoinclargeint_max', 'A_LARGEINT', i64(2 ** 63 - 1)),
    ('autoincbyte_min', 'A_BYTE', i32(0)),
    ('autoincbyte_max', 'A_BYTE', i32(255)),
    ('autoincbyte_above', 'A_BYTE', i32(256)),
    ('autoincbyte_negative', 'A_BYTE', i32(-1)),
    ('autoincword_min', 'A_WORD', i32(0)),
    ('autoincword_max', 'A_WORD', i32(65535)),
    ('autoincword_above', 'A_WORD', i32(65536)),
    ('autoincword_negative', 'A_WORD', i32(-1)),
    ('autoinccardinal_min', 'A_CARDINAL', u32(0)),
    ('autoinccardinal_max', 'A_CARDINAL', u32(4294967295)),
    # floating point: SINGLE narrowed and checked, EXTENDED widened to 80 bits, NaN refused everywhere
    ('single_min', 'F_SINGLE', f64(-FLT_MAX)),
    ('single_max', 'F_SINGLE', f64(FLT_MAX)),
    ('single_rounded', 'F_SINGLE', f64(0.1)),
    ('single_smallest_subnormal', 'F_SINGLE', f64(struct.unpack('<f', u32(1))[0])),
    ('single_above', 'F_SINGLE', f64(3.5e38)),
    ('single_below', 'F_SINGLE', f64(-3.5e38)),
    ('single_nan', 'F_SINGLE', NAN),
    ('float_min', 'F_FLOAT', f64(-DBL_MAX)),
    ('float_max', 'F_FLOAT', f64(DBL_MAX)),
    ('float_nan', 'F_FLOAT', NAN),
    ('extended_min', 'F_EXTENDED', f64(-DBL_MAX)),
    ('extended_max', 'F_EXTENDED', f64(DBL_MAX)),
    ('extended_one', 'F_EXTENDED', f64(1.0)),
    ('extended_third', 'F_EXTENDED', f64(1.0 / 3.0)),
    ('extended_negative_zero', 'F_EXTENDED', f64(-0.0)),
    ('extended_smallest_subnormal', 'F_EXTENDED', f64(5e-324)),
    ('extended_nan', 'F_EXTENDED', NAN),
    ('currency', 'F_CURRENCY', f64(1234.5678)),
    ('currency_nan', 'F_CURRENCY', NAN),
    # the rest raw
    ('logical_true', 'B_LOGICAL', i16(-1)),
    ('logical_false', 'B_LOGICAL', i16(0)),
    ('date_first_day', 'D_DATE', i32(1)),
    ('date_host_zero', 'D_DATE', i32(693594)),
    ('time_last_ms', 'D_TIME', i32(86399999)),
    ('datetime', 'D_DATETIME', i32(730119) + i32(86399999)),
    ('timestamp', 'D_TIMESTAMP', i32(738945) + i32(0)),
    ('bytes', 'Y_BYTES', bytes.fromhex('0001feff7f')),
    ('varbytes', 'Y_VARBYTES', bytes.fromhex('0400c0ffee')),
    # the BLOB family moves through streams
    ('blob_value', 'L_BLOB', bytes(range(1, 11)), False),
    ('blob_value_into_null', 'L_BLOB', bytes(range(1, 11))),
    ('graphic_value', 'L_GRAPHIC', bytes(range(1, 11)), False),
    ('memo_value', 'L_MEMO', text('memo'), False),
    ('formattedmemo_value', 'L_FORMATTEDMEMO', text('memo'), False),
    ('widememo_value', 'L_WIDEMEMO', wide('memo'), False),
] + [(name.lower() + '_null', name, None) for name, _, _ in FIELDS]


def main():
    lines = ['# Made by make_field_access.py; see that script for the formats. Do not edit by hand.']
    for i, (name, dt, size) in enumerate(FIELDS):
        lines.append('field %s %d %d %d %d' % (name, dt, size, OFFSETS[i], slot_size(dt, size)))
    lines.append('record %d %d %d' % (RECORD_SIZE, RECORD_SIZE + TRAILER_SIZE, OUT_SIZE))
    lines += [case_line(*c) for c in CASES]
    with open(os.path.join(HERE, 'field_access.txt'), 'w', newline='\n') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
