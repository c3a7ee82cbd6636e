#!/usr/bin/env python3
"""Makes navigation.txt once (run by hand; the tests never run Python).

One table T(ID INTEGER unique, A INTEGER, B INTEGER, S VARCHAR(10)) of seeded rows inserted in ID order,
and a list of filters; for each filter the IDs SQLite selects in each of four orders and its COUNT(*).
tests/sql/TestKVRFilteredNavigation.cpp loads the same rows into the engine, sets each filter text on a
cursor and walks it in each order, forward and backward, with the scan planner and with full scans.

Only filters whose answer does not depend on how the two engines read NULL are written. In the engine a
comparison is never NULL: a NULL operand makes it false (a comparison with an integer constant) or NULL is
the lowest value (a comparison with a text constant). So:
  - NOT stands only over a condition whose fields cannot be NULL in the rows it keeps: each nullable field
    under a NOT is also required IS NOT NULL beside it (IS [NOT] NULL tests under NOT need nothing);
  - S meets a text constant only as S = / > / >= 'x' (or 'x' = / < / <= S): NULL is below every text, so
    NULL rows fail these in both engines; S < 'x' and S <= 'x' appear only beside S IS NOT NULL;
  - texts are lowercase ASCII letters, never empty (an empty text is NULL to the engine).
AND and OR then agree: a NULL in SQLite is false in the engine, and both keep a row only when the whole
condition is true.

Key ranges: a cursor on IX_AB or IX_BA with a start key and an end key over the first one or two index
columns, each inclusive or exclusive, and a filter (or none). SQLite selects the rows between the two keys
by a condition written out column by column in key order, NULL first on an ascending column and last on a
descending one (bound_sql below), and the filter.

Orders (name, the cursor's index, SQLite's ORDER BY). SQLite sorts NULL first ascending and last
descending, as the engine's keys do; rows with equal keys come in record order, which is ID order:
  storage  no index             rowid (insertion order)
  IX_A     (A)                  A, ID
  IX_BA    (B DESC, A)          B DESC, A, ID
  IX_AB    (A, B)               A, B, ID
"""

import os
import random
import sqlite3

SEED = 20260415
ROW_COUNT = 300
RANDOM_FILTERS = 114

ORDERS = [
    ("storage", "rowid"),
    ("IX_A", "A, ID"),
    ("IX_BA", "B DESC, A, ID"),
    ("IX_AB", "A, B, ID"),
]

# Filters the tests name by their text (read counts, NULL handling, Locate, the key range) come first.
FIXED_FILTERS = [
    "A = 5",
    "ID = 57",
    "A > 1000",
    "A < 5 AND A > 10",
    "A < 5",
    "A <= 5",
    "5 > A",
    "5 >= A",
    "B < 5",
    "B <= 5",
    "5 > B",
    "A > 3 AND A <= 9",
    "9 >= A AND 3 < A",
    "A IS NULL",
    "A IS NOT NULL",
    "B IS NULL",
    "S IS NULL",
    "S IS NOT NULL",
    "A = 5 AND B = 3",
    "A = 5 AND B > 2",
    "A = 5 AND B IS NULL",
    "A = 5 AND (B IS NULL OR B < 3)",
    "S IS NULL OR S <= 'c'",
    "S IS NULL OR S < 'c'",
    "S = 'bd'",
    "S >= 'c' AND S < 'e'",
    "S IS NOT NULL AND S < 'c'",
    "A = 5 OR B = 3",
    "NOT (A = 5) AND A IS NOT NULL",
    "NOT (A IS NULL)",
    "NOT (ID > 100) AND NOT (ID < 50)",
    "ID >= 150 AND ID < 160",
    "A = 0 AND B = 0",
    "B = 9 AND A IS NULL",
    "A >= 15",
    "A > -1",
]

# Key ranges: (index, (start exclusive, start key), (end exclusive, end key), filter); a key holds the
# values of the index's first columns, None for NULL.
RANGES = [
    ("IX_AB", (False, [5]), (True, [5, 3]), "A = 5"),
    ("IX_AB", (False, [5]), (True, [5, 3]), ""),
    ("IX_AB", (False, [5]), (False, [5, 3]), "A = 5"),
    ("IX_AB", (True, [5, 3]), (False, [5]), "A = 5"),
    ("IX_AB", (False, [5, 3]), (True, [7]), ""),
    ("IX_AB", (True, [4]), (True, [6, 2]), "A >= 5"),
    ("IX_AB", (True, [5, None]), (False, [5]), ""),
    ("IX_AB", (False, [5]), (False, [5]), "A = 5 AND B = 3"),
    ("IX_AB", (False, [6]), (False, [5, 9]), ""),
    ("IX_BA", (False, [5]), (True, [5, 3]), "B = 5"),
    ("IX_BA", (True, [7]), (False, [3]), "A > 2"),
    ("IX_BA", (False, [2]), (False, [None]), ""),
    ("IX_BA", (True, [5, 4]), (True, [4]), "B IS NOT NULL"),
]
INDEX_COLUMNS = {"IX_AB": [("A", False), ("B", False)], "IX_BA": [("B", True), ("A", False)]}

LETTERS = "abcdef"
INT_FIELDS = {"A": (-1, 17), "B": (-1, 10)}


def key_before(col, desc, v):
    """Rows whose column value comes before v in key order."""
    if v is None:
        return "%s IS NOT NULL" % col if desc else "0"
    return "%s > %d" % (col, v) if desc else "(%s IS NULL OR %s < %d)" % (col, col, v)


def key_after(col, desc, v):
    """Rows whose column value comes after v in key order."""
    if v is None:
        return "0" if desc else "%s IS NOT NULL" % col
    return "(%s IS NULL OR %s < %d)" % (col, col, v) if desc else "%s > %d" % (col, v)


def key_equal(col, v):
    return "%s IS NULL" % col if v is None else "%s = %d" % (col, v)


def bound_sql(columns, key, start, exclusive):
    """Rows at or after (start) or at or before (end) key over the key's columns; not on the key itself when
    exclusive. Keys compare column by column."""
    def level(i):
        col, desc = columns[i]
        beyond = (key_after if start else key_before)(col, desc, key[i])
        if i == len(key) - 1:
            return beyond if exclusive else "(%s OR %s)" % (beyond, key_equal(col, key[i]))
        return "(%s OR (%s AND %s))" % (beyond, key_equal(col, key[i]), level(i + 1))
    return level(0)


def make_rows(rnd):
    rows = []
    next_id = 1
    for _ in range(ROW_COUNT):
        next_id += rnd.choice((1, 1, 2, 3))
        rows.append(next_id)
    if 57 not in rows:
        rows[min(range(len(rows)), key=lambda i: abs(rows[i] - 57))] = 57
    rows.sort()
    out = []
    for rid in rows:
        a = None if rnd.random() < 0.12 else rnd.randint(0, 15)
        b = None if rnd.random() < 0.12 else rnd.randint(0, 9)
        s = None if rnd.random() < 0.12 else random_word(rnd)
        out.append((rid, a, b, s))
    return out


def random_word(rnd):
    return "".join(rnd.choice(LETTERS) for _ in range(rnd.randint(1, 5)))


def mirror(op):
    return {"=": "=", "<": ">", ">": "<", "<=": ">=", ">=": "<="}[op]


class FilterMaker:
    """Random filter texts; each node returns (text, nullable fields it compares)."""

    def __init__(self, rnd, rows):
        self.rnd = rnd
        self.max_id = max(r[0] for r in rows)
        self.words = sorted({r[3] for r in rows if r[3] is not None})

    def int_constant(self, field):
        rnd = self.rnd
        if field == "ID":
            return rnd.randint(0, self.max_id + 2)
        if rnd.random() < 0.04:
            return rnd.choice((1000, -1000))
        lo, hi = INT_FIELDS[field]
        return rnd.randint(lo, hi)

    def text_constant(self):
        rnd = self.rnd
        word = rnd.choice(self.words) if rnd.random() < 0.6 else random_word(rnd)
        return "'" + word + "'"

    def comparison(self):
        rnd = self.rnd
        field = rnd.choice(("ID", "A", "A", "B", "B", "S"))
        if field == "S":
            if rnd.random() < 0.2:
                op = rnd.choice(("<", "<="))
                return "S IS NOT NULL AND S %s %s" % (op, self.text_constant()), {"S"}, True
            op = rnd.choice(("=", ">", ">="))
            c = self.text_constant()
            if rnd.random() < 0.3:
                return "%s %s S" % (c, mirror(op)), {"S"}, False
            return "S %s %s" % (op, c), {"S"}, False
        op = rnd.choice(("=", "<", ">", "<=", ">="))
        c = self.int_constant(field)
        nullable = set() if field == "ID" else {field}
        if rnd.random() < 0.3:
            return "%d %s %s" % (c, mirror(op), field), nullable, False
        return "%s %s %d" % (field, op, c), nullable, False

    def null_test(self):
        field = self.rnd.choice(("A", "B", "S"))
        return "%s IS %sNULL" % (field, self.rnd.choice(("", "NOT "))), set(), False

    def range(self):
        rnd = self.rnd
        field = rnd.choice(("ID", "A", "B"))
        c1 = self.int_constant(field)
        c2 = c1 + rnd.randint(-1, 8)
        lo = rnd.choice((">", ">="))
        hi = rnd.choice(("<", "<="))
        parts = ["%s %s %d" % (field, lo, c1), "%s %s %d" % (field, hi, c2)]
        rnd.shuffle(parts)
        return " AND ".join(parts), set() if field == "ID" else {field}, True

    def atom(self):
        pick = self.rnd.random()
        if pick < 0.55:
            return self.comparison()
        if pick < 0.75:
            return self.null_test()
        return self.range()

    def tree(self, depth):
        """(text, nullable fields compared, whether the text is an AND list and needs parentheses under OR)."""
        rnd = self.rnd
        if depth == 0 or rnd.random() < 0.35:
            return self.atom()
        kind = rnd.choice(("AND", "OR", "OR", "NOT"))
        if kind == "NOT":
            text, fields, _ = self.tree(depth - 1)
            guards = ["%s IS NOT NULL" % f for f in sorted(fields)]
            return " AND ".join(["NOT (%s)" % text] + guards), set(), True
        parts = [self.tree(depth - 1) for _ in range(rnd.randint(2, 3))]
        fields = set().union(*(p[1] for p in parts))
        if kind == "AND":
            return " AND ".join(p[0] if p[2] or " OR " not in p[0] else "(%s)" % p[0] for p in parts), fields, True
        return " OR ".join("(%s)" % p[0] if p[2] else p[0] for p in parts), fields, False

    def filter(self):
        return self.tree(self.rnd.choice((0, 1, 1, 2, 2)))[0]


def main():
    rnd = random.Random(SEED)
    rows = make_rows(rnd)
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE T (ID INTEGER NOT NULL UNIQUE, A INTEGER, B INTEGER, S VARCHAR(10))")
    db.executemany("INSERT INTO T VALUES (?, ?, ?, ?)", rows)

    # The cases the key-range and NULL tests lean on must be in the data.
    def count(where):
        return db.execute("SELECT COUNT(*) FROM T WHERE " + where).fetchone()[0]
    for need in ("A = 5 AND B IS NULL", "A = 5 AND B < 3", "A = 5 AND B >= 3", "A IS NULL", "B IS NULL",
                 "S IS NULL", "ID = 57", "A = 5 AND B = 3"):
        assert count(need) > 0, need

    maker = FilterMaker(rnd, rows)
    filters = list(FIXED_FILTERS)
    seen = set(filters)
    while len(filters) < len(FIXED_FILTERS) + RANDOM_FILTERS:
        f = maker.filter()
        if f not in seen:
            seen.add(f)
            filters.append(f)

    def show(v):
        return "NULL" if v is None else str(v)

    out = ["# Made by make_navigation.py (seed %d, SQLite %s); see that script and README.md. Do not edit by hand."
           % (SEED, sqlite3.sqlite_version)]
    for r in rows:
        out.append("row %s" % " ".join(show(v) for v in r))
    for f in filters:
        out.append("filter " + f)
        out.append("count %d" % count(f))
        for name, order_by in ORDERS:
            ids = [r[0] for r in db.execute("SELECT ID FROM T WHERE %s ORDER BY %s" % (f, order_by))]
            out.append(" ".join(["ids", name] + [str(i) for i in ids]))
    for index, (start_excl, start_key), (end_excl, end_key), f in RANGES:
        columns = INDEX_COLUMNS[index]

        def key_text(key):
            return " ".join("%s=%s" % (columns[i][0], show(v)) for i, v in enumerate(key))
        out.append("range %s start %s %s end %s %s filter %s" % (
            index, "excl" if start_excl else "incl", key_text(start_key), "excl" if end_excl else "incl",
            key_text(end_key), f))
        where = [bound_sql(columns, start_key, True, start_excl), bound_sql(columns, end_key, False, end_excl)]
        if f:
            where.append("(%s)" % f)
        order_by = dict(ORDERS)[index]
        ids = [r[0] for r in db.execute("SELECT ID FROM T WHERE %s ORDER BY %s" % (" AND ".join(where), order_by))]
        out.append(" ".join(["ids", index] + [str(i) for i in ids]))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "navigation.txt")
    with open(path, "w", encoding="ascii", newline="\n") as fh:
        fh.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
