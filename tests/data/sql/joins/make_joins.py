#!/usr/bin/env python3
"""Writes the join fixture: small.sql (six small tables written out below), big.sql (two seeded tables of
1000 and 800 rows, low keys repeated up to two dozen times) and expected.txt, the answer the sqlite3
command line gives to each case's SELECT over the same rows.

Every case is compared as a sorted multiset: its rows are written sorted as byte strings, and the test sorts
the engine's rows (or, for the big tables, the aggregate rows it computes from the engine's rows) the same way.

The test (tests/sql/TestKVRJoinsSQLite.cpp) holds the same names and SELECT texts beside the operator trees
it builds and checks that the texts agree with expected.txt.

Usage: cd tests/data/sql/joins && python3 make_joins.py      (standard library only; run by hand, committed)
"""

import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from sqlfixture import canonical, literal, parse_quote_value, run_sqlite, sqlite_version  # noqa: E402

HERE = Path(__file__).resolve().parent
SEED = 5917

# ---- the small tables ----------------------------------------------------------------------------------------
# a and b carry one join key column per kind of key:
#   ku  unique on each side (2, 3 and 7 on both);
#   kd  repeated on both sides (1 and 3 twice each side: four rows each), 2 and 6 only in a, 4 only in b;
#   kn  NULL in a only;  kb  NULL on both sides;  ks  a repeated text key with a NULL in a;
#   kf  (b only) a DOUBLE key met by a's INTEGER kd.
# v and w are what the residue a.v < b.w compares (NULL in either makes it fail).
# a has one row more than b, so the join puts b on the left of an inner or full join of a and b.
SMALL = [
    ("a", [("id", "INTEGER PRIMARY KEY"), ("ku", "INTEGER"), ("kd", "INTEGER"), ("kn", "INTEGER"),
           ("kb", "INTEGER"), ("ks", "VARCHAR(4)"), ("v", "INTEGER")],
     [(1, 1, 1, None, None, "p", 5),
      (2, 2, 1, 2, 2, "q", 1),
      (3, 3, 2, None, 3, "p", 7),
      (4, 5, 3, 3, None, "r", None),
      (5, 7, 3, 4, 4, "q", 3),
      (6, 8, 6, 5, 5, None, 9)]),
    ("b", [("id", "INTEGER PRIMARY KEY"), ("ku", "INTEGER"), ("kd", "INTEGER"), ("kn", "INTEGER"),
           ("kb", "INTEGER"), ("ks", "VARCHAR(4)"), ("kf", "DOUBLE"), ("w", "INTEGER")],
     [(11, 2, 1, 2, None, "q", 1.0, 4),
      (12, 3, 1, 3, 2, "p", 2.5, 0),
      (13, 4, 3, 3, None, "s", 3.0, 8),
      (14, 7, 4, 5, 4, "q", 3.0, 2),
      (15, 9, 3, 6, 3, "p", None, None)]),
    # shares kd and kn with a (a NATURAL join of a and c is on both)
    ("c", [("kd", "INTEGER"), ("kn", "INTEGER"), ("z", "VARCHAR(4)")],
     [(1, 2, "c1"), (1, None, "c2"), (3, 3, "c3"), (3, 4, "c4"), (7, 1, "c5"), (None, 5, "c6")]),
    # shares ku with a and b (and nothing else with a join of a and c)
    ("d", [("di", "INTEGER PRIMARY KEY"), ("ku", "INTEGER"), ("y", "VARCHAR(4)")],
     [(21, 2, "d1"), (22, 2, "d2"), (23, 3, "d3"), (24, 7, "d4"), (25, None, "d5"), (26, 10, "d6")]),
    # shares no column with a
    ("e", [("p", "INTEGER"), ("q", "VARCHAR(4)")], [(1, "e1"), (2, "e2"), (3, "e3")]),
    # empty
    ("f", [("p", "INTEGER"), ("q", "VARCHAR(4)")], []),
]

# ---- the big tables ------------------------------------------------------------------------------------------
G_ROWS, H_ROWS, KEYS = 1000, 800, 300
WORDS = ["x", "y", "z", "xy"]


def big_tables(rnd):
    def key():
        if rnd.random() < 0.03:
            return None
        return int((rnd.random() ** 1.5) * KEYS)  # low keys repeat most

    def maybe(value):
        return None if rnd.random() < 0.05 else value

    # ids are inserted out of order, so neither table is stored in key or id order
    g_ids = rnd.sample(range(1, 3 * G_ROWS), G_ROWS)
    h_ids = rnd.sample(range(1, 3 * H_ROWS), H_ROWS)
    g = [(i, key(), maybe(rnd.randint(0, 99)), maybe(rnd.choice(WORDS))) for i in g_ids]
    h = [(i, key(), maybe(rnd.randint(0, 99)), maybe(rnd.choice(WORDS))) for i in h_ids]
    return [
        ("g", [("id", "INTEGER PRIMARY KEY"), ("k", "INTEGER"), ("v", "INTEGER"), ("s", "VARCHAR(2)")], g),
        ("h", [("id", "INTEGER PRIMARY KEY"), ("k", "INTEGER"), ("w", "INTEGER"), ("s", "VARCHAR(2)")], h),
    ]


SMALL_CASES = [
    # -- the matrix: inner, left, right and full joins of a and b on each kind of key, without and with the
    #    residue a.v < b.w
    ("inner_unique", "select a.id, a.ku, b.id, b.ku from a join b on a.ku = b.ku"),
    ("inner_dup", "select a.id, a.kd, b.id, b.kd from a join b on a.kd = b.kd"),
    ("inner_null_one_side", "select a.id, a.kn, b.id, b.kn from a join b on a.kn = b.kn"),
    ("inner_null_both", "select a.id, a.kb, b.id, b.kb from a join b on a.kb = b.kb"),
    ("inner_text_dup", "select a.id, a.ks, b.id, b.ks from a join b on a.ks = b.ks"),
    ("inner_dup_residue", "select a.id, a.kd, b.id, b.kd from a join b on a.kd = b.kd and a.v < b.w"),
    ("left_unique", "select a.id, a.ku, b.id, b.ku from a left join b on a.ku = b.ku"),
    ("left_dup", "select a.id, a.kd, b.id, b.kd from a left join b on a.kd = b.kd"),
    ("left_null_one_side", "select a.id, a.kn, b.id, b.kn from a left join b on a.kn = b.kn"),
    ("left_null_both", "select a.id, a.kb, b.id, b.kb from a left join b on a.kb = b.kb"),
    ("left_text_dup", "select a.id, a.ks, b.id, b.ks from a left join b on a.ks = b.ks"),
    ("left_unique_residue", "select a.id, a.ku, b.id, b.ku from a left join b on a.ku = b.ku and a.v < b.w"),
    ("left_dup_residue", "select a.id, a.kd, b.id, b.kd from a left join b on a.kd = b.kd and a.v < b.w"),
    ("left_null_one_side_residue",
     "select a.id, a.kn, b.id, b.kn from a left join b on a.kn = b.kn and a.v < b.w"),
    ("left_null_both_residue", "select a.id, a.kb, b.id, b.kb from a left join b on a.kb = b.kb and a.v < b.w"),
    ("right_unique", "select a.id, a.ku, b.id, b.ku from a right join b on a.ku = b.ku"),
    ("right_dup", "select a.id, a.kd, b.id, b.kd from a right join b on a.kd = b.kd"),
    ("right_null_one_side", "select a.id, a.kn, b.id, b.kn from a right join b on a.kn = b.kn"),
    ("right_null_both", "select a.id, a.kb, b.id, b.kb from a right join b on a.kb = b.kb"),
    ("right_unique_residue", "select a.id, a.ku, b.id, b.ku from a right join b on a.ku = b.ku and a.v < b.w"),
    ("right_dup_residue", "select a.id, a.kd, b.id, b.kd from a right join b on a.kd = b.kd and a.v < b.w"),
    ("right_null_one_side_residue",
     "select a.id, a.kn, b.id, b.kn from a right join b on a.kn = b.kn and a.v < b.w"),
    ("right_null_both_residue", "select a.id, a.kb, b.id, b.kb from a right join b on a.kb = b.kb and a.v < b.w"),
    ("full_unique", "select a.id, a.ku, b.id, b.ku from a full join b on a.ku = b.ku"),
    ("full_dup", "select a.id, a.kd, b.id, b.kd from a full join b on a.kd = b.kd"),
    ("full_null_one_side", "select a.id, a.kn, b.id, b.kn from a full join b on a.kn = b.kn"),
    ("full_null_both", "select a.id, a.kb, b.id, b.kb from a full join b on a.kb = b.kb"),
    ("full_text_dup", "select a.id, a.ks, b.id, b.ks from a full join b on a.ks = b.ks"),
    ("full_unique_residue", "select a.id, a.ku, b.id, b.ku from a full join b on a.ku = b.ku and a.v < b.w"),
    ("full_dup_residue", "select a.id, a.kd, b.id, b.kd from a full join b on a.kd = b.kd and a.v < b.w"),
    ("full_null_one_side_residue",
     "select a.id, a.kn, b.id, b.kn from a full join b on a.kn = b.kn and a.v < b.w"),
    ("full_null_both_residue", "select a.id, a.kb, b.id, b.kb from a full join b on a.kb = b.kb and a.v < b.w"),
    ("full_text_dup_residue", "select a.id, a.ks, b.id, b.ks from a full join b on a.ks = b.ks and a.v < b.w"),
    # -- b, the smaller table, on the left: the inputs stay where they are
    ("inner_dup_smaller_left", "select b.id, b.kd, a.id, a.kd from b join a on b.kd = a.kd"),
    ("full_dup_smaller_left", "select b.id, b.kd, a.id, a.kd from b full join a on b.kd = a.kd"),
    ("full_dup_residue_smaller_left",
     "select b.id, b.kd, a.id, a.kd from b full join a on b.kd = a.kd and a.v < b.w"),
    ("left_dup_residue_smaller_left",
     "select b.id, b.kd, a.id, a.kd from b left join a on b.kd = a.kd and a.v < b.w"),
    # -- a key pair written right column first
    ("left_pair_written_backwards", "select a.id, b.id from a left join b on b.kd = a.kd"),
    # -- an INTEGER key met by a DOUBLE key
    ("inner_int_double", "select a.id, a.kd, b.id, b.kf from a join b on a.kd = b.kf"),
    ("full_int_double", "select a.id, a.kd, b.id, b.kf from a full join b on a.kd = b.kf"),
    # -- only a residue: every pair of rows is tried
    ("inner_residue_only", "select a.id, a.v, b.id, b.w from a join b on a.v < b.w"),
    ("left_residue_only", "select a.id, a.v, b.id, b.w from a left join b on a.v < b.w"),
    ("right_residue_only", "select a.id, a.v, b.id, b.w from a right join b on a.v < b.w"),
    ("full_residue_only", "select a.id, a.v, b.id, b.w from a full join b on a.v < b.w"),
    # -- two key pairs
    ("inner_two_keys", "select a.id, b.id from a join b on a.kd = b.kd and a.kn = b.kn"),
    ("left_two_keys", "select a.id, b.id from a left join b on a.kd = b.kd and a.kn = b.kn"),
    ("right_two_keys", "select a.id, b.id from a right join b on a.kd = b.kd and a.kn = b.kn"),
    ("full_two_keys", "select a.id, b.id from a full join b on a.kd = b.kd and a.kn = b.kn"),
    ("full_two_keys_text", "select a.id, b.id from a full join b on a.ks = b.ks and a.kd = b.kd"),
    ("full_two_keys_residue",
     "select a.id, b.id from a full join b on a.kd = b.kd and a.ks = b.ks and a.v < b.w"),
    # -- cross joins, with an empty input too
    ("cross", "select a.id, b.id from a cross join b"),
    ("cross_other", "select a.id, e.p, e.q from a cross join e"),
    ("cross_empty", "select a.id, f.p from a cross join f"),
    # -- an empty input under each kind of key join
    ("inner_empty", "select a.id, f.p from a join f on a.kd = f.p"),
    ("left_empty", "select a.id, f.p from a left join f on a.kd = f.p"),
    ("right_empty", "select f.p, a.id from f right join a on f.p = a.kd"),
    ("full_empty", "select a.id, f.p from a full join f on a.kd = f.p"),
    ("full_empty_left", "select f.p, a.id from f full join a on f.p = a.kd"),
    # -- NATURAL joins: on every column the inputs share; on none, a cross join
    ("natural_two_columns", "select a.id, a.kd, a.kn, c.kd, c.kn, c.z from a natural join c"),
    ("natural_left_two_columns", "select a.id, c.kd, c.kn, c.z from a natural left join c"),
    ("natural_right_two_columns", "select a.id, c.kd, c.kn, c.z from a natural right join c"),
    ("natural_full_two_columns", "select a.id, a.kd, a.kn, c.z from a natural full join c"),
    ("natural_one_column", "select a.id, d.di, d.y from a natural join d"),
    ("natural_no_common_column", "select a.id, e.p, e.q from a natural join e"),
    ("natural_left_no_common_column", "select a.id, e.q from a natural left join e"),
    ("natural_empty", "select a.id, f.q from a natural join f"),
    # -- USING: key lists naming the same column on both sides
    ("using_inner", "select a.id, a.kd, b.id, b.kd from a join b using (kd)"),
    ("using_left", "select a.id, b.id from a left join b using (kn)"),
    ("using_right", "select a.id, b.id from a right join b using (kb)"),
    ("using_full_two_columns", "select a.id, b.id from a full join b using (kd, ks)"),
    # -- a table joined with itself
    ("self_dup", "select x.id, y.id from a x join a y on x.kd = y.kd"),
    # -- a join whose input is a join (materialised, then sorted on the next key)
    ("three_inner_inner", "select a.id, b.id, d.y from a join b on a.kd = b.kd join d on b.ku = d.ku"),
    ("three_inner_inner_all_columns",
     "select a.id, b.id, d.y from a join b on a.kd = b.kd join d on b.ku = d.ku"),
    ("three_left_full", "select a.id, b.id, d.y from a left join b on a.ku = b.ku full join d on b.ku = d.ku"),
    ("three_full_left_residue",
     "select a.id, b.id, d.di from a full join b on a.kd = b.kd left join d on b.ku = d.ku and a.v < 6"),
    ("three_right_input_join",
     "select a.id, b.id, d.y from a left join (b join d on b.ku = d.ku) on a.ku = b.ku"),
    ("three_right_input_join_right",
     "select a.id, b.id, d.y from a right join (b join d on b.ku = d.ku) on a.kd = b.kd"),
    ("three_natural", "select a.id, c.z, d.y from a natural join c natural join d"),
]

BIG_CASES = [
    ("big_inner",
     "select g.k / 10, h.k / 10, count(*), sum(g.id), sum(h.id), sum(g.id * h.id) from g join h on g.k = h.k "
     "group by g.k / 10, h.k / 10"),
    ("big_full_two_keys",
     "select g.k / 10, h.k / 10, count(*), sum(g.id), sum(h.id), sum(g.id * h.id) from g full join h "
     "on g.k = h.k and g.s = h.s group by g.k / 10, h.k / 10"),
    ("big_full_residue",
     "select g.k / 10, h.k / 10, count(*), sum(g.id), sum(h.id), sum(g.id * h.id) from g full join h "
     "on g.k = h.k and g.v < h.w group by g.k / 10, h.k / 10"),
]


def schema_of(tables):
    lines = []
    for name, columns, rows in tables:
        lines.append("CREATE TABLE %s (%s);" % (name, ", ".join("%s %s" % c for c in columns)))
        per_line = 8 if len(rows) < 100 else 40
        for i in range(0, len(rows), per_line):
            lines.append("INSERT INTO %s VALUES " % name
                         + ", ".join("(%s)" % ", ".join(literal(x) for x in r) for r in rows[i:i + per_line])
                         + ";")
    return "\n".join(lines)


def split_quote_line(line):
    """The values of one quote-mode line; texts may hold no comma here (letters and digits only)."""
    return [parse_quote_value(v) for v in line.split(",")]


def answer(schema, sql):
    text = run_sqlite(schema + "\n.mode quote\n" + sql + ";\n")
    return sorted(" | ".join(canonical(x) for x in split_quote_line(l)) for l in text.splitlines())


def main():
    rnd = random.Random(SEED)
    small = schema_of(SMALL)
    big = schema_of(big_tables(rnd))
    (HERE / "small.sql").write_text("-- made by make_joins.py; see README.md\n" + small + "\n")
    (HERE / "big.sql").write_text("-- made by make_joins.py (seed %d); see README.md\n" % SEED + big + "\n")

    out = ["# sqlite3 %s over small.sql and big.sql; made by make_joins.py (seed %d), see README.md"
           % (sqlite_version(), SEED)]
    names = set()
    for schema, cases in ((small, SMALL_CASES), (big, BIG_CASES)):
        for name, sql in cases:
            assert name not in names, name
            names.add(name)
            out.append("== %s sorted" % name)
            out.append("-- " + sql)
            out.extend(answer(schema, sql))
    (HERE / "expected.txt").write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
