#!/usr/bin/env python3
"""Writes blob_headers.bin: BLOB data headers packed with struct.pack('<iqq', ...), 20 bytes each, in the
order of CASES. tests/storage/TestKVRBaseEngine.cpp holds the same values and compares the engine's bytes
with these."""

import struct
from pathlib import Path

# (BlockCount, UncompressedSize, StoredSize)
CASES = [
    (0, 0, 0),                                       # a NULL field
    (1, 100, 37),                                    # one compressed block
    (3, 300000, 123456),
    (0, 0, 1),                                       # one nonzero part: not NULL
    (0x01020304, 0x0102030405060708, 0x1112131415161718),  # byte order visible
    (2**31 - 1, 2**63 - 1, 2**63 - 1),               # largest values
    (-2**31, -2**63, -1),                            # sign bits
]


def main() -> None:
    out = b"".join(struct.pack("<iqq", *c) for c in CASES)
    assert len(out) == 20 * len(CASES)
    Path(__file__).with_name("blob_headers.bin").write_bytes(out)


if __name__ == "__main__":
    main()
