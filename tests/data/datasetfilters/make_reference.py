#!/usr/bin/env python3
"""Makes reference.txt once (run by hand; the tests never run Python).

One table T(ID INTEGER, N INTEGER, F DOUBLE, S VARCHAR(8)) of seeded rows inserted in ID order, a list of
dataset filters and a list of Locate keys. For each filter SQLite's
    SELECT ID FROM T WHERE <condition> ORDER BY ID
and for each Locate key the first ID (in ID order) of the rows that hold the key, once over all rows and once
over the rows of one further filter (the "within" filter). tests/sql/TestKVRDataSetFilters.cpp loads the same
rows into a table of the engine in the same order (so that storage order is ID order), opens a dataset on it
and compares what the dataset visits and finds.

Each filter is written twice: the dataset's filter text with its filter options, and the SQLite condition
that says the same thing:
  - nocase (foCaseInsensitive): texts compare without regard to case, lower(S) on the SQLite side;
  - without nopartial (foNoPartialCompare) a text constant ending in '*' is a prefix: substr(S, 1, n) = 'p';
    with nopartial the '*' is a character like any other, and no row holds one.
Only conditions whose rows do not depend on how the two engines read NULL are written. In the engine a
comparison is never NULL: a NULL operand makes it false when the constant is a number, and NULL is the lowest
value when it is a text. So S meets a text constant as S = / > / >= 'x', and as S < / <= 'x' only beside
S IS NOT NULL or OR S IS NULL; a NOT stands beside IS NOT NULL for each nullable field it compares. Texts are
lowercase letters a..d, never empty (an empty text is NULL to the engine).

Locate keys (the dataset's Locate options: nocase = loCaseInsensitive, partial = loPartialKey): a field
holds a key value when it equals it; a NULL key finds NULL fields; with partial a text key is a prefix of
the field; with nocase texts compare without regard to case. Numbers are never partial.
"""

import os
import random
import sqlite3

SEED = 20261214
ROW_COUNT = 40
LETTERS = "abcd"

# (filter options, the dataset's filter text, SQLite's condition)
FILTERS = [
    ("-", "N = 5", "N = 5"),
    ("-", "N > 3 AND N <= 7", "N > 3 AND N <= 7"),
    ("-", "N < 2 OR N > 8", "N < 2 OR N > 8"),
    ("-", "NOT (N = 4) AND N IS NOT NULL", "NOT (N = 4) AND N IS NOT NULL"),
    ("-", "N IS NULL", "N IS NULL"),
    ("-", "N BETWEEN 2 AND 4", "N BETWEEN 2 AND 4"),
    ("-", "N IN (1, 3, 8)", "N IN (1, 3, 8)"),
    ("-", "N = 99", "N = 99"),
    ("-", "ID > 0", "ID > 0"),
    ("-", "ID >= 40 AND ID < 90", "ID >= 40 AND ID < 90"),
    ("-", "F > 1.5", "F > 1.5"),
    ("-", "F <= 0", "F <= 0"),
    ("-", "F = 2.25", "F = 2.25"),
    ("-", "NOT (F > 1) AND F IS NOT NULL", "NOT (F > 1) AND F IS NOT NULL"),
    ("-", "F >= -1 AND F < 1.5 AND N IS NOT NULL", "F >= -1 AND F < 1.5 AND N IS NOT NULL"),
    ("-", "F IS NULL OR N IS NULL OR S IS NULL", "F IS NULL OR N IS NULL OR S IS NULL"),
    ("-", "S = 'ab'", "S = 'ab'"),
    ("-", "S = 'AB'", "S = 'AB'"),
    ("nocase", "S = 'AB'", "lower(S) = 'ab'"),
    ("-", "S = 'a*'", "substr(S, 1, 1) = 'a'"),
    ("nopartial", "S = 'a*'", "S = 'a*'"),
    ("nocase", "S = 'B*'", "substr(lower(S), 1, 1) = 'b'"),
    ("nocase,nopartial", "S = 'B*'", "lower(S) = 'b*'"),
    ("nocase", "S = 'cA*'", "substr(lower(S), 1, 2) = 'ca'"),
    ("-", "S = 'cA*'", "substr(S, 1, 2) = 'cA'"),
    ("-", "S >= 'b' AND S < 'c'", "S >= 'b' AND S < 'c'"),
    ("nocase", "S >= 'B' AND S < 'C'", "lower(S) >= 'b' AND lower(S) < 'c'"),
    ("-", "S IS NULL OR S <= 'ab'", "S IS NULL OR S <= 'ab'"),
    ("-", "S IS NOT NULL AND S < 'b'", "S IS NOT NULL AND S < 'b'"),
    ("-", "S IS NULL", "S IS NULL"),
    ("-", "S LIKE 'a%'", "S GLOB 'a*'"),
    ("-", "S LIKE '%b'", "S GLOB '*b'"),
    ("-", "UPPER(S) = 'BC'", "upper(S) = 'BC'"),
    ("-", "(N = 1 OR N = 2) AND S IS NOT NULL", "(N = 1 OR N = 2) AND S IS NOT NULL"),
    ("-", "N >= 5 AND (S = 'b*' OR F IS NULL)", "N >= 5 AND (substr(S, 1, 1) = 'b' OR F IS NULL)"),
    ("-", "NOT (S = 'a*') AND S IS NOT NULL", "NOT (substr(S, 1, 1) = 'a') AND S IS NOT NULL"),
]

# The filter under which every Locate key is searched a second time (options none).
WITHIN = ("N IS NULL OR N >= 4", "N IS NULL OR N >= 4")

# (Locate options, [(field, key)]); a key is None (NULL), an int, a float or a str.
LOCATES = [
    ("-", [("ID", 28)]),
    ("-", [("ID", 18)]),
    ("-", [("N", 5)]),
    ("-", [("N", 0)]),
    ("-", [("N", None)]),
    ("-", [("F", 2.25)]),
    ("-", [("F", 3)]),
    ("-", [("F", -0.75)]),
    ("-", [("F", None)]),
    ("-", [("S", "ab")]),
    ("-", [("S", "AB")]),
    ("nocase", [("S", "AB")]),
    ("-", [("S", "a")]),
    ("partial", [("S", "a")]),
    ("partial", [("S", "A")]),
    ("nocase,partial", [("S", "A")]),
    ("partial", [("S", "cd")]),
    ("nocase,partial", [("S", "Db")]),
    ("partial", [("S", "dddd")]),
    ("-", [("S", None)]),
    ("-", [("N", 3), ("S", "b")]),
    ("partial", [("N", 3), ("S", "b")]),
    ("nocase,partial", [("S", "B"), ("N", 6)]),
    ("-", [("N", None), ("S", None)]),
    ("-", [("N", 2), ("F", None)]),
    ("-", [("F", None), ("S", None)]),
    ("-", [("S", None), ("N", 7)]),
    ("-", [("N", 4), ("F", 1.5)]),
    ("-", [("ID", 17), ("N", 99)]),
    ("nocase", [("n", 5)]),
]


def random_rows(rnd):
    rows = []
    next_id = 0
    for _ in range(ROW_COUNT):
        next_id += rnd.choice((1, 2, 3, 4))
        n = None if rnd.random() < 0.12 else rnd.randint(0, 9)
        f = None if rnd.random() < 0.12 else rnd.randint(-8, 16) / 4
        s = None if rnd.random() < 0.12 else "".join(rnd.choice(LETTERS) for _ in range(rnd.randint(1, 3)))
        rows.append((next_id, n, f, s))
    return rows


def value_text(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return "'" + v + "'"
    return repr(v)


def key_condition(options, field, key):
    field = field.upper()
    if key is None:
        return "%s IS NULL" % field
    if isinstance(key, str):
        column, key = ("lower(%s)" % field, key.lower()) if "nocase" in options else (field, key)
        if "partial" in options:
            return "substr(%s, 1, %d) = '%s'" % (column, len(key), key)
        return "%s = '%s'" % (column, key)
    return "%s = %s" % (field, repr(key))


def first_id(db, condition):
    row = db.execute("SELECT ID FROM T WHERE %s ORDER BY ID LIMIT 1" % condition).fetchone()
    return "none" if row is None else str(row[0])


def main():
    rnd = random.Random(SEED)
    rows = random_rows(rnd)
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE T (ID INTEGER, N INTEGER, F DOUBLE, S VARCHAR(8))")
    db.executemany("INSERT INTO T VALUES (?, ?, ?, ?)", rows)
    out = [
        "# Made by make_reference.py (seed %d) with SQLite %s through Python's sqlite3; see README.md."
        % (SEED, sqlite3.sqlite_version)
    ]
    for r in rows:
        out.append("row " + " ".join(value_text(v) for v in r))
    for options, text, condition in FILTERS:
        ids = [str(r[0]) for r in db.execute("SELECT ID FROM T WHERE %s ORDER BY ID" % condition)]
        out.append("filter %s %s" % (options, text))
        out.append("where " + condition)
        out.append("ids" + "".join(" " + i for i in ids))
    out.append("within " + WITHIN[0])
    for options, keys in LOCATES:
        condition = " AND ".join(key_condition(options, f, k) for f, k in keys)
        out.append("locate %s %s" % (options, " ".join("%s=%s" % (f, value_text(k)) for f, k in keys)))
        out.append("where " + condition)
        out.append("found %s %s" % (first_id(db, condition), first_id(db, "(%s) AND (%s)" % (condition, WITHIN[1]))))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference.txt")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
