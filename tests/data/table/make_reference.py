#!/usr/bin/env python3
"""Writes reference.txt: seeded rows of one table and, for each index order and key range the table tests
walk, the IDs SQLite gives for the same rows with ORDER BY and BETWEEN. Run by hand:

    cd tests/data/table && python3 make_reference.py
"""
import random
import sqlite3

SEED = 5417
ROWS = 30
LETTERS = "abcdefgh"  # few letters, so that some words are prefixes of others


def word(rnd):
    return "".join(rnd.choice(LETTERS) for _ in range(rnd.randint(1, 5)))


def distinct(rnd, make, count):
    seen, out = set(), []
    while len(out) < count:
        v = make()
        if v not in seen:
            seen.add(v)
            out.append(v)
    return out


def main():
    rnd = random.Random(SEED)
    ns = distinct(rnd, lambda: rnd.randint(-500, 500), ROWS)
    fs = distinct(rnd, lambda: rnd.randint(-320, 320) / 8.0, ROWS)  # exact in binary
    ss = distinct(rnd, lambda: word(rnd), ROWS)
    gs = [rnd.randint(1, 5) for _ in range(ROWS)]

    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE T(ID INTEGER PRIMARY KEY AUTOINCREMENT, N INTEGER, F REAL, S TEXT, G INTEGER)")
    for n, f, s, g in zip(ns, fs, ss, gs):
        db.execute("INSERT INTO T(N, F, S, G) VALUES (?, ?, ?, ?)", (n, f, s, g))

    def ids(where, order):
        sql = "SELECT ID FROM T" + (" WHERE " + where if where else "") + " ORDER BY " + order
        return " ".join(str(r[0]) for r in db.execute(sql))

    out = ["# SQLite %s through Python's sqlite3, seed %d; written by make_reference.py, see README.md"
           % (sqlite3.sqlite_version, SEED)]
    for r in db.execute("SELECT ID, N, F, S, G FROM T ORDER BY ID"):
        out.append("row %d %d %r %s %d" % r)

    # The order of every index, chosen by name and by field list.
    orders = [
        ("name", "PK", "ID"),
        ("name", "BYN", "N"),
        ("name", "BYF", "F"),
        ("name", "BYS", "S"),
        ("name", "BYSD", "lower(S) DESC"),
        ("name", "BYGN", "G, N"),
        ("fields", "ID", "ID"),
        ("fields", "N", "N"),
        ("fields", "F", "F"),
        ("fields", "S", "S"),
        ("fields", "G;N", "G, N"),
        ("fields", "G", "G, N"),
        # The index AddIndex makes later: G ascending, F descending.
        ("added", "BYGF", "G, F DESC"),
    ]
    for kind, index, order in orders:
        out.append("order %s %s : %s" % (kind, index, ids("", order)))
        out.append("where ORDER BY " + order)

    sn = sorted(ns)
    sf = sorted(fs)
    # kind, index, key field count, start, end ("-": never set), SQLite's condition, order.
    ranges = [
        ("name", "BYN", 0, str(sn[5]), str(sn[20]), "N BETWEEN %d AND %d" % (sn[5], sn[20]), "N"),
        ("name", "BYN", 0, "-100", "100", "N BETWEEN -100 AND 100", "N"),
        ("name", "BYN", 0, str(sn[24]), "-", "N >= %d" % sn[24], "N"),
        ("name", "BYN", 0, "-", str(sn[3]), "N <= %d" % sn[3], "N"),
        ("name", "BYN", 0, "600", "700", "N BETWEEN 600 AND 700", "N"),
        ("name", "BYF", 0, repr(sf[4]), repr(sf[17]), "F BETWEEN %r AND %r" % (sf[4], sf[17]), "F"),
        ("name", "BYS", 0, "c", "f", "S BETWEEN 'c' AND 'f'", "S"),
        ("name", "BYS", 0, "b", "bz", "S BETWEEN 'b' AND 'bz'", "S"),
        # Descending: the start is the higher text; upper-case bounds on the case-insensitive index.
        ("name", "BYSD", 0, "F", "C", "lower(S) BETWEEN 'c' AND 'f'", "lower(S) DESC"),
        # Partial key: one field of the two.
        ("name", "BYGN", 1, "2", "3", "G BETWEEN 2 AND 3", "G, N"),
        ("name", "BYGN", 1, "4", "4", "G = 4", "G, N"),
        ("name", "BYGN", 0, "2,-100", "3,100", "(G, N) BETWEEN (2, -100) AND (3, 100)", "G, N"),
        ("fields", "F", 0, "-10.0", "10.0", "F BETWEEN -10.0 AND 10.0", "F"),
    ]
    for kind, index, count, start, end, where, order in ranges:
        out.append("range %s %s %d %s %s : %s" % (kind, index, count, start, end, ids(where, order)))
        out.append("where %s ORDER BY %s" % (where, order))

    with open("reference.txt", "w", newline="\n") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
