#!/usr/bin/env python3
"""Makes the page-number map fixtures once (run by hand; the tests never run Python).

Every byte is packed here with struct (little-endian) from the formats below, never by the engine.
tests/storage/TestKVRBTreePageIndex.cpp builds the same map through the engine and compares its committed
page with pagemap_root_leaf.bin, and loads both files as trees and reads them back.

Page (256 bytes): a 40-byte page header, then the B-tree page in the data area (216 bytes).
Page header: "KVRP", i32 VersionStamp 0, u16 PageType 12 (table index), i32 NextPageNo -1, u32 DataCrc 0,
  4 zero bytes, i32 OwnerTableID -1, i32 -1, u16 0, 8 zero bytes.
B-tree page: u8 IsRoot, u8 IsLeaf, i32 PrevPageNo, i32 NextPageNo (-1: none), u8 RootFlag (1 on a page
  made a root), u8 ExtendedEntries 0, u16 KeySize 4, u16 EntryCount, u16 ExtraHeaderSize 0, then the
  entries, then zero bytes to the end of the page.
Page-number map entries: leaf: i32 page number, u16 count (6 bytes); node: i32 page number (the first key
  of the child's subtree; entry 0's is zero and never compared), i32 child page (8 bytes). Page numbers
  are ordered signed and unique.

Files (written into this folder):
  pagemap_root_leaf.bin      one page: the root leaf of a record map holding ROOT_LEAF_ENTRIES
  pagemap_three_leaves.bin   pages 0..3 back to back: root node 0 over leaves 1, 2 and 3, linked both
                             ways; leaf 2 holds no entries (an older tree may hold such a leaf)
Run from anywhere:  python3 make_pagemap_fixture.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

PAGE_SIZE, PAGE_HEADER_SIZE = 256, 40  # bytes of a page and of its header
PAGE_TYPE_TABLE_INDEX, KEY_SIZE = 12, 4

# (page number, count) in page-number order; counts chosen so that both bytes of the u16 differ.
ROOT_LEAF_ENTRIES = [(0, 65535), (3, 22), (40, 1), (70000, 0x1234), (0x01020304, 0x0201)]

# The three-leaf tree: node entries (separator key, child page) and the leaves' entries.
THREE_ROOT = [(0, 1), (50, 2), (60, 3)]
THREE_LEAVES = {1: [(5, 3), (20, 7), (41, 1)], 2: [], 3: [(60, 2), (75, 9)]}


def page_header():
    return (b"KVRP" + struct.pack("<iHiI", 0, PAGE_TYPE_TABLE_INDEX, -1, 0) + bytes(4)
            + struct.pack("<iiH", -1, -1, 0) + bytes(8))


def btree_page(is_root, is_leaf, prev_no, next_no, entries):
    data = struct.pack("<BBiiBBHHH", is_root, is_leaf, prev_no, next_no, 1 if is_root else 0, 0, KEY_SIZE,
                       len(entries), 0)
    for key, value in entries:
        data += struct.pack("<iH" if is_leaf else "<ii", key, value)
    page = page_header() + data
    assert len(page_header()) == PAGE_HEADER_SIZE and len(page) <= PAGE_SIZE
    return page + bytes(PAGE_SIZE - len(page))


def main():
    with open(os.path.join(HERE, "pagemap_root_leaf.bin"), "wb") as f:
        f.write(btree_page(1, 1, -1, -1, ROOT_LEAF_ENTRIES))
    pages = [btree_page(1, 0, -1, -1, THREE_ROOT)]
    for no in (1, 2, 3):
        pages.append(btree_page(0, 1, no - 1 if no > 1 else -1, no + 1 if no < 3 else -1, THREE_LEAVES[no]))
    with open(os.path.join(HERE, "pagemap_three_leaves.bin"), "wb") as f:
        f.write(b"".join(pages))


if __name__ == "__main__":
    main()
