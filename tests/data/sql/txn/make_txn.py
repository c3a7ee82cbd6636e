#!/usr/bin/env python3
"""Writes the transaction fixture: t.sql (schema and rows of table t), changes.txt (a fixed list of row
changes), and the dumps of t that the sqlite3 command line gives after BEGIN; changes; COMMIT
(expected_commit.txt) and after BEGIN; changes; ROLLBACK (expected_rollback.txt).

Each dump is checked against this script's own model of the table (a dict by id, the changes applied in
Python); the script stops when sqlite3 and the model disagree, so a value sqlite3 reads or prints
differently never reaches the files.

Usage: cd tests/data/sql/txn && python3 make_txn.py      (standard library only; run by hand, committed)
"""

import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from sqlfixture import canonical, literal, parse_quote_value, run_sqlite, sqlite_version  # noqa: E402

SEED = 56017
ROWS = 50
HERE = Path(__file__).resolve().parent

# Column names and the restricted SQL types the loader reads; id is the primary key.
COLUMNS = [("id", "INTEGER"), ("k", "INTEGER"), ("big", "LARGEINT"), ("v", "FLOAT"), ("d", "DOUBLE"),
           ("s", "VARCHAR(12)")]
NAMES = [c for c, _ in COLUMNS]
ALNUM = "abcdefghijklmnopqrstuvwxyz0123456789"
# Texts are never empty: the engine stores the empty text as NULL, where sqlite3 keeps ''.


def make_rows(rnd):
    ids = rnd.sample(range(1, 121), ROWS)  # gaps between keys; inserted out of key order
    rows = []
    for i in ids:
        k = None if rnd.random() < 0.1 else rnd.randint(-1000, 1000)
        big = None if rnd.random() < 0.1 else rnd.choice([1, -1]) * rnd.randint(2**31, 2**62)
        v = None if rnd.random() < 0.1 else rnd.choice([rnd.randint(-800, 800) / 8.0,
                                                          round(rnd.uniform(-100, 100), 3), 0.1, 2.5e-3, 0.0])
        d = None if rnd.random() < 0.1 else rnd.choice([rnd.randint(-10**6, 10**6) / 16.0, 6.02e23, 1e-10,
                                                          -123456.789, 1.0 / 3.0])
        if rnd.random() < 0.1:
            s = None
        else:
            s = "".join(rnd.choice(ALNUM) for _ in range(rnd.randint(1, 12)))
        rows.append((i, k, big, float(v) if v is not None else None, float(d) if d is not None else None, s))
    return rows


def make_changes(rows):
    """A fixed script over the keys present: inserts (one before, one after every key), updates of plain
    columns, to NULL, of a row inserted in the same transaction, of a primary key; deletes of an existing
    row, of the last row and of a row inserted just before."""
    keys = sorted(r[0] for r in rows)
    free = [i for i in range(121, 200)]
    a, b, c = free[0], free[1], free[2]
    return [
        ("insert", (a, 7, 2**40, 0.25, -1.5, "x")),
        ("insert", (0, None, None, None, None, None)),
        ("update", keys[3], [("k", 9)]),
        ("update", keys[5], [("s", "q"), ("v", None)]),
        ("update", keys[7], [("s", "zz9"), ("big", -2**62), ("d", 0.1)]),
        ("delete", keys[10]),
        ("delete", keys[-1]),
        ("update", a, [("k", -5), ("s", "y")]),
        ("insert", (b, 1, 2, 3.0, 4.0, "gone")),
        ("delete", b),
        ("update", keys[12], [("id", c)]),
        ("update", keys[0], [("k", None), ("s", None)]),
        ("delete", keys[20]),
        ("update", keys[21], [("v", 1e-7), ("d", 6.25e-2)]),
    ]


def change_line(ch):
    if ch[0] == "insert":
        return "insert " + " ".join(literal(x) for x in ch[1])
    if ch[0] == "update":
        return "update %d " % ch[1] + " ".join("%s=%s" % (c, literal(x)) for c, x in ch[2])
    return "delete %d" % ch[1]


def change_sql(ch):
    if ch[0] == "insert":
        return "INSERT INTO t VALUES (%s);" % ", ".join(literal(x) for x in ch[1])
    if ch[0] == "update":
        return "UPDATE t SET %s WHERE id = %d;" % (", ".join("%s = %s" % (c, literal(x)) for c, x in ch[2]), ch[1])
    return "DELETE FROM t WHERE id = %d;" % ch[1]


def apply_model(rows, changes):
    table = {r[0]: list(r) for r in rows}
    for ch in changes:
        if ch[0] == "insert":
            assert ch[1][0] not in table
            table[ch[1][0]] = list(ch[1])
        elif ch[0] == "update":
            row = table.pop(ch[1])
            for c, x in ch[2]:
                row[NAMES.index(c)] = x
            assert row[0] not in table
            table[row[0]] = row
        else:
            del table[ch[1]]
    return [table[i] for i in sorted(table)]


def sqlite_dump(schema, changes, end):
    script = schema + "\nBEGIN;\n" + "\n".join(change_sql(ch) for ch in changes) + "\n" + end + ";\n"
    script += ".mode quote\nSELECT %s FROM t ORDER BY id;\n" % ", ".join(NAMES)
    out = run_sqlite(script)
    return [[parse_quote_value(v) for v in line.split(",")] for line in out.splitlines()]


def main():
    rnd = random.Random(SEED)
    rows = make_rows(rnd)
    changes = make_changes(rows)
    version = sqlite_version()

    create = "CREATE TABLE t (%s);" % ", ".join(
        "%s %s%s" % (c, t, " PRIMARY KEY" if c == "id" else "") for c, t in COLUMNS)
    inserts = ["INSERT INTO t VALUES " + ", ".join("(%s)" % ", ".join(literal(x) for x in r) for r in rows[i:i + 10])
               + ";" for i in range(0, len(rows), 10)]
    schema = "\n".join([create] + inserts)

    header = "-- made by make_txn.py (seed %d); see README.md" % SEED
    (HERE / "t.sql").write_text(header + "\n" + schema + "\n")
    (HERE / "changes.txt").write_text("# made by make_txn.py (seed %d); see README.md\n" % SEED
                                      + "".join(change_line(ch) + "\n" for ch in changes))

    for end, name, model in (("COMMIT", "expected_commit.txt", apply_model(rows, changes)),
                             ("ROLLBACK", "expected_rollback.txt", apply_model(rows, []))):
        got = sqlite_dump(schema, changes, end)
        if got != model:
            sys.exit("sqlite3 and the model disagree after %s:\n%s\n%s" % (end, got, model))
        lines = [" | ".join(canonical(x) for x in r) for r in got]
        (HERE / name).write_text("# sqlite3 %s: t after BEGIN; changes.txt; %s, by id; made by make_txn.py\n"
                                 % (version, end) + "".join(l + "\n" for l in lines))


if __name__ == "__main__":
    main()
