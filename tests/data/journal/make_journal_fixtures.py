#!/usr/bin/env python3
"""Writes the rollback journal fixtures of tests/data/journal: database files as a commit cut short left
them, the journals beside them, and the bytes the files must hold once the journal is rolled back.

Standard library only (struct, zlib, gzip). Every byte is packed here from the layouts below, never by the
engine. Run from any folder; the files are written next to this script.

Database file (integers little-endian):
    0     76   header: Signature "KELVAR0NDATABASE", HeaderSize i16 76, FormatVersion f64, PageSize u16,
               PagesPerExtent u16, TotalPageCount i32, LastUsedPage i32, CommitCounter i32, State u8
               (2 consistent, 1 while a commit writes), Encrypted u8, 32 reserved bytes
    76    280  password check block: Size i16 280, then zeros in a plain file
    356   20   lock area: Size i16 20, then 18 zeros
    376   4    NextObjectID i32
    380 + N * PageSize   page N

Journal file ("<database>-journal"):
    k * 4096   4096   owner record k, k = 0 .. 63
    262144     128    rollback header
    262272     ...    rollback records
Rollback header: Magic "KVRJRNL" + version byte 1, Salt u32, PageSize u32, HeaderOffset u64, OldSize u64,
    the 76-byte database header as before the commit, CheckCrc u32 (CRC-32 of the 280-byte password check
    block as stored), FileID u64 (0: unknown), 4 zero bytes, Crc u32 of bytes 0 .. 123.
Rollback record: Target u8 (0 database, 1 journal), 3 zeros, Count u32, Offset u64, Crc u32 of the salt's
    4 bytes, record bytes 0 .. 15 and the image, 4 zeros, then the Count bytes of the image.
Owner record: Count u32 runs, Crc u32 of bytes 8 .. 8 + 8 * Count (0 when Count is 0), then Count runs
    (FirstPage i32, PageCount i32); the rest of the 4096 bytes zero.
Every CRC is zlib's CRC-32 (start 0).
"""
import gzip
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

PAGE_SIZE = 1024
PAGES_PER_EXTENT = 8
PREFIX_SIZE = 380
NEXT_OBJECT_ID = 12

OWNER_RECORDS = 64
OWNER_RECORD_SIZE = 4096
JOURNAL_HEADER_AT = OWNER_RECORDS * OWNER_RECORD_SIZE  # 262144
JOURNAL_HEADER_SIZE = 128
MAGIC = b"KVRJRNL\x01"

SALT = 0x5EED1234          # the salt of the cut commit
STALE_SALT = 0x0BADCAFE    # the salt of a longer journal written before it


def crc(data, start=0):
    return zlib.crc32(data, start) & 0xFFFFFFFF


def db_header(total_pages, last_used, commit_counter, state, page_size=PAGE_SIZE):
    h = struct.pack("<16shdHHiiiBB32x", b"KELVAR0NDATABASE", 76, 7.3, page_size, PAGES_PER_EXTENT,
                    total_pages, last_used, commit_counter, state, 0)
    assert len(h) == 76
    return h


PLAIN_CHECK_BLOCK = struct.pack("<h", 280) + bytes(278)
assert len(PLAIN_CHECK_BLOCK) == 280


def page_bytes(page_no, tag):
    """A page filled with its own label, e.g. 'page 3 before|page 3 before|...'."""
    text = ("page %d %s|" % (page_no, tag)).encode("ascii")
    return (text * (PAGE_SIZE // len(text) + 1))[:PAGE_SIZE]


def database(header, pages):
    out = bytearray(header)
    out += PLAIN_CHECK_BLOCK
    out += struct.pack("<h", 20) + bytes(18)
    out += struct.pack("<i", NEXT_OBJECT_ID)
    assert len(out) == PREFIX_SIZE
    for p in pages:
        assert len(p) == PAGE_SIZE
        out += p
    return bytes(out)


def page_offset(page_no):
    return PREFIX_SIZE + page_no * PAGE_SIZE


def journal_header(salt, page_size, old_size, saved_header, check_crc, file_id=0, header_offset=0):
    h = bytearray(MAGIC)
    h += struct.pack("<IIqq", salt, page_size, header_offset, old_size)
    h += saved_header
    h += struct.pack("<IQI", check_crc, file_id, 0)
    assert len(h) == 124
    h += struct.pack("<I", crc(bytes(h)))
    assert len(h) == JOURNAL_HEADER_SIZE
    return bytes(h)


def record(salt, target, offset, image):
    head = struct.pack("<B3xIq", target, len(image), offset)
    assert len(head) == 16
    c = crc(image, crc(head, crc(struct.pack("<I", salt))))
    return head + struct.pack("<II", c, 0) + image


def owner_record(runs):
    body = b"".join(struct.pack("<ii", first, count) for first, count in runs)
    out = struct.pack("<II", len(runs), crc(body) if runs else 0) + body
    return out + bytes(OWNER_RECORD_SIZE - len(out))


def journal_file(rollback, owners=b""):
    area = owners + bytes(JOURNAL_HEADER_AT - len(owners))
    return area + rollback


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def write_gz(name, data):
    # mtime 0 and no file name: the same input gives the same bytes.
    with open(os.path.join(HERE, name), "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=f, mtime=0) as g:
            g.write(data)


# ---- the database before and after the cut commit ------------------------------------------------------

BEFORE_PAGES = 5
COMMIT_COUNTER = 7
before_header = db_header(BEFORE_PAGES, BEFORE_PAGES - 1, COMMIT_COUNTER, 2)
before_pages = [page_bytes(n, "before") for n in range(BEFORE_PAGES)]
before = database(before_header, before_pages)

# The commit rewrote pages 1 and 3 and added page 5; its header says State 1 and the new page count. It
# was cut before it changed page 4 (whose record is the last one of the cut journal).
CHANGED = (1, 3)
after_header = db_header(BEFORE_PAGES + 1, BEFORE_PAGES, COMMIT_COUNTER, 1)
after_pages = [page_bytes(n, "after" if n in CHANGED else "before") for n in range(BEFORE_PAGES)]
after_pages.append(page_bytes(BEFORE_PAGES, "added"))
after = database(after_header, after_pages)

hot_records = b"".join(record(SALT, 0, page_offset(n), before_pages[n]) for n in CHANGED)
hot_header = journal_header(SALT, PAGE_SIZE, len(before), before_header, crc(PLAIN_CHECK_BLOCK))
hot = journal_file(hot_header + hot_records)

# ---- variants ------------------------------------------------------------------------------------------

# The header's CRC field with one bit flipped.
bad = bytearray(hot_header)
bad[124] ^= 0x01
badcrc = journal_file(bytes(bad) + hot_records)

# The record of page 4 cut short: its header and 300 of its 1024 image bytes reached the journal.
cut_record = record(SALT, 0, page_offset(4), before_pages[4])[:24 + 300]
cut = journal_file(hot_header + hot_records + cut_record)
# The same cut inside the record's 24-byte head: 10 bytes of it reached the journal.
cuthead = journal_file(hot_header + hot_records + cut_record[:10])

# A record a longer journal of an earlier commit left past the end of this one: valid under its own salt,
# it would overwrite page 2 with other bytes.
stale_tail = record(STALE_SALT, 0, page_offset(2), page_bytes(2, "stale"))
staletail = journal_file(hot_header + hot_records + stale_tail)

# A valid journal of the commit two before this file's (CommitCounter 5): never the file's.
older_header = db_header(BEFORE_PAGES - 1, BEFORE_PAGES - 2, COMMIT_COUNTER - 2, 2)
older = journal_file(
    journal_header(STALE_SALT, PAGE_SIZE, PREFIX_SIZE + (BEFORE_PAGES - 1) * PAGE_SIZE, older_header,
                   crc(PLAIN_CHECK_BLOCK)) +
    record(STALE_SALT, 0, page_offset(2), page_bytes(2, "older")) +
    record(STALE_SALT, 0, page_offset(3), page_bytes(3, "older")))

# The hot journal with PageSize 2048 in its header (the saved database header unchanged, the CRC right).
pagesize = journal_file(
    journal_header(SALT, 2 * PAGE_SIZE, len(before), before_header, crc(PLAIN_CHECK_BLOCK)) + hot_records)

# The hot journal with the CheckCrc of an encrypted file's password check block (cipher 1, check bytes
# 0, 1, 2, ...): a journal of another database file.
other_block = struct.pack("<hBB", 280, 1, 0) + bytes(range(256)) + struct.pack("<I", 0x12345678) + bytes(16)
assert len(other_block) == 280
otherfile = journal_file(
    journal_header(SALT, PAGE_SIZE, len(before), before_header, crc(other_block)) + hot_records)

# A database stored as data inside page 2 of the file (its prefix as before.kvr's), and the journal of
# that inner database: its HeaderOffset is where the inner header lies, not where the file's own is.
EMBEDDED_AT = page_offset(2)
embedded = bytearray(after)
embedded[EMBEDDED_AT:EMBEDDED_AT + PREFIX_SIZE] = before[:PREFIX_SIZE]
embedded = bytes(embedded)
elsewhere = journal_file(
    journal_header(SALT, PAGE_SIZE, EMBEDDED_AT + PREFIX_SIZE + PAGE_SIZE, before_header, crc(PLAIN_CHECK_BLOCK),
                   header_offset=EMBEDDED_AT) +
    record(SALT, 0, EMBEDDED_AT + PREFIX_SIZE, page_bytes(0, "inner")))

# ---- owner record ------------------------------------------------------------------------------------

OWNER_RUNS = [(2, 3), (9, 1), (40, 17), (1000000, 2), (0x7FFFFFF0, 15)]
owner = owner_record(OWNER_RUNS)

# ---- the rollback part of a journal the engine is to write -------------------------------------------
# TKVRRollbackJournal::Begin with the header below, then records (database, page 1's offset, page 1 before
# the commit), (journal, owner record 2's offset, the owner record above), Write(false), then (database,
# page 3's offset, the first 100 bytes of page 3 before the commit), Write(true). The salt is the engine's
# own random choice: it is 0 here, and so are the CRCs that depend on it (the header's and the records').
ENGINE_FILE_ID = 0x0123456789ABCDEF
engine_header = journal_header(0, PAGE_SIZE, len(before), before_header, crc(PLAIN_CHECK_BLOCK),
                               file_id=ENGINE_FILE_ID)
engine_records = (record(0, 0, page_offset(1), before_pages[1]) +
                  record(0, 1, 2 * OWNER_RECORD_SIZE, owner) +
                  record(0, 0, page_offset(3), before_pages[3][:100]))
engine_rollback = engine_header + engine_records

write("before.kvr", before)
write("after.kvr", after)
write_gz("hot.journal.gz", hot)
write_gz("badcrc.journal.gz", badcrc)
write_gz("cut.journal.gz", cut)
write_gz("cuthead.journal.gz", cuthead)
write_gz("staletail.journal.gz", staletail)
write_gz("older.journal.gz", older)
write_gz("pagesize.journal.gz", pagesize)
write_gz("otherfile.journal.gz", otherfile)
write("embedded.kvr", embedded)
write_gz("elsewhere.journal.gz", elsewhere)
write("owner_record.bin", owner)
write("engine_rollback.bin", engine_rollback)
