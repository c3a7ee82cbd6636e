#!/usr/bin/env python3
"""Builds the default BDE configuration file, byte for byte, from its layout.

Layout: the signature "KVRBDECF", the version byte 1 and a zero byte; then one entry after another, each
the entry's name, a zero byte, its kind (1 a group, 2 a parameter), its level (1 at the top, one more per
enclosing group), its value (empty for a group) and a zero byte.

The default file holds SYSTEM\\INIT with the five system parameters and DRIVERS\\PARADOX\\INIT with the
Paradox network folder.

Usage: make_default_cfg.py [OUTPUT]   (default: default_idapi32.cfg beside this script)
"""
import os
import sys

GROUP, PARAMETER = 1, 2

ENTRIES = [
    (GROUP, 1, "SYSTEM", ""),
    (GROUP, 2, "INIT", ""),
    (PARAMETER, 3, "LOCAL SHARE", "FALSE"),
    (PARAMETER, 3, "MAXBUFSIZE", "2048"),
    (PARAMETER, 3, "MAXFILEHANDLES", "48"),
    (PARAMETER, 3, "MEMSIZE", "16"),
    (PARAMETER, 3, "SHAREDMEMSIZE", "2048"),
    (GROUP, 1, "DRIVERS", ""),
    (GROUP, 2, "PARADOX", ""),
    (GROUP, 3, "INIT", ""),
    (PARAMETER, 4, "NET DIR", "F:\\"),
]


def entry(kind, level, name, value):
    raw_name = name.encode("cp1252")
    raw_value = value.encode("cp1252")
    for raw in (raw_name, raw_value):
        assert not set(raw) & {0, 10, 13}
    assert raw_name and 1 <= level <= 9
    return raw_name + b"\x00" + bytes([kind, level]) + raw_value + b"\x00"


def default_bytes():
    out = b"KVRBDECF" + bytes([1, 0])
    for e in ENTRIES:
        out += entry(*e)
    return out


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                  "default_idapi32.cfg")
    data = default_bytes()
    assert b"\r" not in data and b"\n" not in data
    with open(target, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
