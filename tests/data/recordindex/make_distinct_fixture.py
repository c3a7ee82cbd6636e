#!/usr/bin/env python3
"""Rows and the DISTINCT answers SQLite gives over them, for the record index's DISTINCT test.

Writes, next to this script:
  distinct_rows.txt      one row a line: "ID I R", I and R as NULL or a number (R in Python's
                         shortest round-trip form)
  distinct_expected.txt  one case a line: "INDEX COLUMNS FILTER : ids", the ids of the rows a
                         DISTINCT keeps, in the index's order; the first row of every run of equal keys
                         (ordered by the index's columns, then by ID), as SQLite's window function picks it
Cases: INDEX IR is an index over (I, R), INDEX R one over (R); COLUMNS is how many leading columns the
DISTINCT looks at; FILTER all takes every row, mod3 only the rows whose ID is not a multiple of 3.
Every kept list is checked against SQLite's own SELECT DISTINCT before it is written.
"""
import os
import random
import sqlite3

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS = 400


def make_rows():
    rnd = random.Random(20261213)
    reals = [0.5, 0.1 + 0.2, 0.3, 1e-300, -1e300, 123456789.125, -2.75, 5e-324]
    rows = []
    for n in range(ROWS):
        i = None if rnd.random() < 0.08 else rnd.choice(
            [rnd.randint(-30, 30), rnd.randint(-30, 30), rnd.choice([-2147483648, 2147483647, 2000000000])])
        if rnd.random() < 0.08:
            r = None
        elif rnd.random() < 0.3:
            r = rnd.choice(reals)
        else:
            r = round(rnd.uniform(-5, 5), 1)
        rows.append((n, i, r))
    return rows


def text(v):
    return "NULL" if v is None else repr(v)


def main():
    rows = make_rows()
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE t (id INTEGER, i INTEGER, r REAL)")
    db.executemany("INSERT INTO t VALUES (?, ?, ?)", rows)
    with open(os.path.join(HERE, "distinct_rows.txt"), "w") as f:
        for n, i, r in rows:
            f.write("%d %s %s\n" % (n, text(i), text(r)))
    cases = [("IR", 1, "all"), ("IR", 2, "all"), ("IR", 1, "mod3"), ("IR", 2, "mod3"), ("R", 1, "all"),
             ("R", 1, "mod3")]
    order = {"IR": ["i", "r"], "R": ["r"]}
    with open(os.path.join(HERE, "distinct_expected.txt"), "w") as f:
        for index, columns, filt in cases:
            keys = order[index][:columns]
            where = "WHERE id % 3 != 0" if filt == "mod3" else ""
            by = ", ".join(order[index])
            # NULLs sort first in SQLite's ascending order, as in the index; PARTITION BY puts them together.
            kept = db.execute(
                "SELECT id, %s FROM (SELECT id, %s, ROW_NUMBER() OVER (PARTITION BY %s ORDER BY %s, id) AS rn "
                "FROM t %s) WHERE rn = 1 ORDER BY %s, id" % (", ".join(keys), by, ", ".join(keys), by, where, by)
            ).fetchall()
            distinct = db.execute("SELECT DISTINCT %s FROM t %s ORDER BY %s" % (", ".join(keys), where,
                                                                            ", ".join(keys))).fetchall()
            assert [tuple(k[1:]) for k in kept] == distinct, (index, columns, filt)
            f.write("%s %d %s : %s\n" % (index, columns, filt, " ".join(str(k[0]) for k in kept)))


if __name__ == "__main__":
    main()
