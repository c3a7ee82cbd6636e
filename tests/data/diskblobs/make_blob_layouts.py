#!/usr/bin/env python3
"""Expected page bytes of disk BLOB values, written from the formats below with Python's struct and zlib
modules only (never by the engine). Output: blob_layouts.txt next to this script.

Formats (integers little-endian; D = PageSize - 40 is a page's data size):
  value header, 22 bytes: BlobID i16, BlockCount i32, StoredSize i64, UncompressedSize i64
  page-list locator, 10 bytes: ListPageNo i32, ListOffset u16, PageCount i32
  page header: PageType u16 at byte 8 (11 for BLOB pages), NextPageNo i32 at byte 10

  shared page: EntryCount u16 at data offset 0, then the entries packed from offset 2, each a value
    header and its StoredSize bytes. A value is small when StoredSize + 24 < D. A new entry takes the first
    ID, counting up from EntryCount and wrapping at 65535 to 0, that no entry of the page uses, never 65535
    nor 255. A value goes into a shared page whose entries use U bytes (22 + StoredSize each) when
    U + 22 + StoredSize < D - 2; the test's files hold one such page at a time, else a new page is taken.
    A delete moves the entries behind the removed one down and zeroes the bytes freed at the end.

  large value: first page data 0..21 the header (BlobID 0), 22..31 the locator, value bytes from 32; the
    other data pages hold value bytes from offset 0, each as full as the rest allows. The page list, the
    PageCount numbers of the data pages in value order, starts right behind the value on the last data
    page, or at offset 0 of a new page when the value fills that page; an entry that does not fit whole
    in the room left goes to offset 0 of the next page, which the page before names in its NextPageNo.

Page numbers: a new file made by disktest::CreateDatabase(Name, 4, PageSize) with a table's record map
and BLOB map hands out pages 7, 8, 9, ... in order to the values a test writes first.

Value bytes: byte i of a value with seed s is (7 i + 13 (i >> 8) + 5 (i >> 16) + 101 s) mod 256.
"""

import os
import struct
import zlib

FIRST_PAGE = 7
HEADER = 22
LOCATOR = 10
FIRST_DATA = HEADER + LOCATOR


def value_bytes(n, seed):
    return bytes((7 * i + 13 * (i >> 8) + 5 * (i >> 16) + 101 * seed) & 0xFF for i in range(n))


def value_header(blob_id, block_count, stored, uncompressed):
    return struct.pack('<hiqq', blob_id, block_count, stored, uncompressed)


class Pages:
    """Data areas and NextPageNo of the pages a case writes, by page number."""

    def __init__(self, page_size):
        self.d = page_size - 40
        self.data = {}
        self.next = {}
        self.top = FIRST_PAGE

    def new_page(self):
        no = self.top
        self.top += 1
        self.data[no] = bytearray(self.d)
        self.next[no] = -1
        return no


def write_large(pages, stored, block_count, uncompressed, seed):
    d = pages.d
    value = value_bytes(stored, seed)
    first = pages.new_page()
    data_pages = [first]
    done = min(stored, d - FIRST_DATA)
    pages.data[first][FIRST_DATA:FIRST_DATA + done] = value[:done]
    end = FIRST_DATA + done
    while done < stored:
        no = pages.new_page()
        data_pages.append(no)
        chunk = min(stored - done, d)
        pages.data[no][0:chunk] = value[done:done + chunk]
        done += chunk
        end = chunk
    current = data_pages[-1]
    offset = end
    if end >= d:
        current = pages.new_page()
        offset = 0
    list_page, list_offset = current, offset
    segments = {}  # list page -> (first offset, bytes)
    for no in data_pages:
        if offset + 4 > d:
            nxt = pages.new_page()
            pages.next[current] = nxt
            current, offset = nxt, 0
        pages.data[current][offset:offset + 4] = struct.pack('<i', no)
        start, seg = segments.get(current, (offset, b''))
        segments[current] = (start, seg + struct.pack('<i', no))
        offset += 4
    head = value_header(0, block_count, stored, uncompressed)
    head += struct.pack('<iHi', list_page, list_offset, len(data_pages))
    pages.data[first][0:FIRST_DATA] = head
    explicit = [(first, 0, head)] + [(no, start, seg) for no, (start, seg) in sorted(segments.items())]
    return (first, -1), explicit


class SharedPage:
    def __init__(self, no):
        self.no = no
        self.entries = []  # [blob_id, header and bytes]

    def used(self):
        return sum(len(e[1]) for e in self.entries)

    def image(self, d):
        body = struct.pack('<H', len(self.entries)) + b''.join(e[1] for e in self.entries)
        return body + bytes(d - len(body))

    def new_id(self):
        taken = {e[0] & 0xFFFF for e in self.entries}
        i = len(self.entries)
        while i in (255, 65535) or i in taken:
            i = 0 if i >= 65534 else i + 1
        return i


def run_case(case):
    pages = Pages(case['page_size'])
    d = pages.d
    shared = None
    shared_pages = {}
    slots = []
    explicit = []
    out = []
    for op in case['ops']:
        if op[0] == 'write':
            _, stored, block_count, uncompressed, seed = op
            if stored + 24 >= d:
                slot, ex = write_large(pages, stored, block_count, uncompressed, seed)
                explicit += ex
            else:
                need = HEADER + stored
                if shared is None or not shared.used() + need < d - 2:
                    shared = SharedPage(pages.new_page())
                blob_id = shared.new_id()
                entry = value_header(blob_id, block_count, stored, uncompressed) + value_bytes(stored, seed)
                shared.entries.append([blob_id, entry])
                slot = (shared.no, blob_id)
                shared_pages[shared.no] = shared
            slots.append(slot)
            out.append('write %d %d %d %d -> %d %d' % (stored, block_count, uncompressed, seed, slot[0], slot[1]))
        else:
            _, k = op
            page_no, blob_id = slots[k]
            page = shared_pages[page_no]
            page.entries = [e for e in page.entries if e[0] != blob_id]
            out.append('delete %d' % k)
    for no, page in shared_pages.items():
        pages.data[no][:] = page.image(d)
        used = 2 + page.used()
        explicit.append((no, 0, bytes(pages.data[no][:used])))
    for no in sorted(pages.data):
        out.append('page %d next %d crc %08x' % (no, pages.next[no], zlib.crc32(bytes(pages.data[no]))))
    for no, offset, b in explicit:
        out.append('bytes %d %d %s' % (no, offset, b.hex()))
    return out


# Each case starts in a new file. ('write', StoredSize, BlockCount, UncompressedSize, seed); ('delete', k)
# removes the k-th value the case wrote (a shared entry).
CASES = [
    # Large values, 4096-byte pages (D 4056, 4024 value bytes on the first page).
    dict(name='smallest_large', page_size=4096, ops=[('write', 4032, 1, 4032, 1)]),
    dict(name='ten_thousand', page_size=4096, ops=[('write', 10000, 3, 0x0102030405, 2)]),
    dict(name='fills_last_page', page_size=4096, ops=[('write', 8080, 2, 8080, 3)]),
    dict(name='list_behind_two_bytes', page_size=4096, ops=[('write', 8078, 2, 9000, 4)]),
    dict(name='list_split_over_pages', page_size=4096, ops=[('write', 12130, 7, 0x7FFFFFFF12345678, 5)]),
    dict(name='list_longer_than_a_page', page_size=4096, ops=[('write', 4024 + 1014 * 4056, 41, 9999999, 6)]),
    # A large value on 16384-byte pages (D 16344).
    dict(name='large_16k', page_size=16384, ops=[('write', 40000, 1, 40000, 7)]),
    # Shared pages.
    dict(name='shared_ids_and_compaction', page_size=4096,
         ops=[('write', 100, 1, 250, 11), ('write', 1, 1, 1, 12), ('delete', 0), ('write', 0, 0, 0, 13),
              ('write', 500, 2, 0x100000001, 14), ('delete', 2), ('write', 33, 1, 33, 15), ('delete', 3),
              ('write', 4, 1, 4, 16)]),
    dict(name='largest_small_fills_a_page', page_size=4096, ops=[('write', 4031, 1, 4031, 21), ('write', 1, 1, 1, 22)]),
    dict(name='second_entry_just_fits', page_size=4096,
         ops=[('write', 2000, 1, 2000, 31), ('write', 2009, 1, 2009, 32), ('write', 0, 0, 0, 33)]),
    dict(name='shared_16k', page_size=16384, ops=[('write', 10000, 1, 10000, 41), ('write', 6000, 1, 6000, 42)]),
]


def main():
    lines = ['# Made by make_blob_layouts.py; see README.md. Do not edit by hand.']
    for case in CASES:
        lines.append('case %s %d' % (case['name'], case['page_size']))
        lines += run_case(case)
        lines.append('end')
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'blob_layouts.txt')
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
