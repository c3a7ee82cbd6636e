#!/usr/bin/env python3
"""Writes the set-operation and grouping fixture: tables.sql (schemas and rows) and expected.txt, the answer
the sqlite3 command line gives to each case's SELECT over the same rows.

Every case is compared as a sorted multiset: set operations and groups leave their order open. Each case is a
name and the SELECT for sqlite3; its rows are written sorted as byte strings, and the test sorts the engine's
rows the same way.

The test (tests/sql/TestKVRSetGroupSQLite.cpp) holds the same names and SELECT texts beside the operator trees
it builds and checks that the texts agree with expected.txt.

Usage: cd tests/data/sql/setgroup && python3 make_setgroup.py      (standard library only; run by hand, committed)
"""

import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from sqlfixture import canonical, parse_quote_value, run_sqlite, sqlite_version, table_sql  # noqa: E402

SEED = 59117
HERE = Path(__file__).resolve().parent

# Set-operation inputs: the small multisets of single integers, then a seeded pair with NULLs in every
# column.
L1 = [1, 1, 2]
R1 = [2, 3]
L2 = [1, 2, 2, 3]
R2 = [2]
PAIR_COLUMNS = [("i", "INTEGER"), ("f", "FLOAT"), ("s", "VARCHAR(6)")]
# Doubles are short binary fractions: sums and averages are exact in any order of addition.
FLOATS = [0.5, 1.25, -2.0, 3.75]
WORDS = ["a", "b2", "zz", "q7"]

# The grouped table g and its empty twin e, and h to join g with on k. k in 0..4 repeats, k 5 is one row,
# k 4 has no v at all (SUM, AVG, MIN and MAX of only NULLs), and k is NULL on several rows (one group).
GROUP_COLUMNS = [("id", "LARGEINT PRIMARY KEY"), ("k", "INTEGER"), ("b", "INTEGER"), ("v", "INTEGER"),
                 ("f", "FLOAT"), ("s", "VARCHAR(6)")]
GROUP_ROWS = 36
JOIN_COLUMNS = [("k", "INTEGER"), ("w", "VARCHAR(6)")]
JOIN_ROWS = [(0, "x"), (1, "y"), (1, "x"), (2, "y"), (3, "z"), (5, "z"), (7, "x"), (None, "y")]

CASES = [
    # -- set operations over (1, 1, 2) and (2, 3): live base tables showing their column
    ("small1_union", "select x from l1 union select x from r1"),
    ("small1_union_all", "select x from l1 union all select x from r1"),
    ("small1_intersect", "select x from l1 intersect select x from r1"),
    ("small1_except", "select x from l1 except select x from r1"),
    # -- over (1, 2, 2, 3) and (2): projections
    ("small2_union", "select x from l2 union select x from r2"),
    ("small2_union_all", "select x from l2 union all select x from r2"),
    ("small2_intersect", "select x from l2 intersect select x from r2"),
    ("small2_except", "select x from l2 except select x from r2"),
    # -- the seeded pair, three columns with NULLs: live inputs
    ("pair_union", "select i, f, s from p union select i, f, s from q"),
    ("pair_union_all", "select i, f, s from p union all select i, f, s from q"),
    ("pair_intersect", "select i, f, s from p intersect select i, f, s from q"),
    ("pair_except", "select i, f, s from p except select i, f, s from q"),
    ("pair_except_reversed", "select i, f, s from q except select i, f, s from p"),
    # -- the pair through projections, another column order, one computed column
    ("pair_proj_union", "select s, i from p union select s, i from q"),
    ("pair_proj_intersect", "select s, i from p intersect select s, i from q"),
    ("pair_proj_except", "select s, i from p except select s, i from q"),
    ("pair_proj_computed_except", "select i + 1 as j, s from p except select i + 1 as j, s from q"),
    # -- one column of the pair: NULLs meet as equal
    ("pair_text_union", "select s from p union select s from q"),
    ("pair_text_intersect", "select s from p intersect select s from q"),
    ("pair_float_except", "select f from q except select f from p"),
    # -- CORRESPONDING: inputs showing (i, s) and (s, i) pair by name, in the left input's order
    ("corr_union", "select i, s from p union select i, s from q"),
    ("corr_union_all", "select i, s from p union all select i, s from q"),
    ("corr_intersect", "select i, s from p intersect select i, s from q"),
    ("corr_except", "select i, s from p except select i, s from q"),
    # -- CORRESPONDING BY (s) over inputs showing (i, f, s) and (f, s, i)
    ("corr_by_union", "select s from p union select s from q"),
    ("corr_by_intersect", "select s from p intersect select s from q"),
    ("corr_by_except", "select s from q except select s from p"),
    # -- grouping
    ("grp_aggregates", "select k, count(v), count(*), sum(v), avg(v), min(v), max(v) from g group by k"),
    ("grp_float_text", "select k, sum(f), avg(f), min(f), max(f), min(s), max(s), count(s) from g group by k"),
    ("grp_distinct", "select k, count(distinct b), sum(distinct v), count(b) from g group by k"),
    ("grp_two_columns", "select k, b, count(*), sum(v), max(s) from g group by k, b"),
    ("grp_having", "select k, count(*), sum(v) from g group by k having sum(v) > 6"),
    ("grp_having_count", "select b, count(*) from g group by b having count(*) >= 4"),
    ("grp_key_not_shown", "select sum(v), count(*) from g group by s"),
    ("grp_alias_of_field", "select k as kk, count(*), min(v) from g group by kk"),
    ("grp_whole", "select count(*), count(v), sum(v), avg(f), min(s), max(f) from g"),
    ("grp_count_only", "select count(*), count(*) from g"),
    ("grp_empty_whole", "select count(*), count(v), sum(v), avg(v), min(s) from e"),
    ("grp_empty_count_only", "select count(*) from e"),
    ("grp_empty_grouped", "select k, count(*), sum(v) from e group by k"),
    ("grp_filtered", "select k, count(*), sum(v), min(s) from g where b > 2 group by k"),
    ("grp_filtered_two_columns", "select k, s, count(*) from g where v is not null group by k, s"),
    ("grp_filtered_whole", "select count(*), sum(v) from g where b > 2"),
    ("grp_filtered_count_only", "select count(*) from g where b > 2"),
    ("grp_filtered_having", "select count(*) from g where b > 2 having sum(v) > 0"),
    ("grp_proj_alias", "select k + 1 as kk, count(*), sum(v) from g group by kk"),
    ("grp_proj_alias_filtered", "select b * 2 as bb, count(*), max(v) from g where k is not null group by bb"),
    ("grp_join", "select h.w, count(*), sum(g.v), min(g.id) from g join h on g.k = h.k group by h.w"),
    ("grp_join_two_columns", "select h.w, g.b, count(*) from g join h on g.k = h.k group by h.w, g.b"),
]


def maybe(rnd, value, p=0.15):
    return None if rnd.random() < p else value


def pair_rows(rnd, n):
    return [(maybe(rnd, rnd.randint(0, 3)), maybe(rnd, rnd.choice(FLOATS)), maybe(rnd, rnd.choice(WORDS)))
            for _ in range(n)]


def make_pair(rnd):
    p = pair_rows(rnd, 14)
    p += [p[1], p[4], (None, None, None), (None, None, None)]  # duplicates, and rows of only NULLs
    q = pair_rows(rnd, 8) + [p[0], p[1], p[3], p[3], p[7], p[10], (None, None, None)]
    rnd.shuffle(p)
    rnd.shuffle(q)
    return p, q


def make_group_rows(rnd):
    ids = rnd.sample(range(1, 100), GROUP_ROWS)
    rows = []
    for n, i in enumerate(ids):
        k = None if n % 9 == 4 else rnd.choice([0, 0, 1, 1, 2, 2, 3, 4])
        if n == GROUP_ROWS - 1:
            k = 5  # the group of one row
        b = maybe(rnd, rnd.randint(0, 5))
        v = None if k == 4 else maybe(rnd, rnd.randint(-3, 9))
        f = maybe(rnd, rnd.choice(FLOATS))
        s = maybe(rnd, rnd.choice(WORDS))
        rows.append((i, k, b, v, f, s))
    return rows


def split_quote_line(line):
    """The values of one quote-mode line; texts may hold no comma here (letters and digits only)."""
    return [parse_quote_value(v) for v in line.split(",")]


def main():
    rnd = random.Random(SEED)
    p, q = make_pair(rnd)
    g = make_group_rows(rnd)
    version = sqlite_version()

    lines = []
    for name, rows in (("l1", L1), ("r1", R1), ("l2", L2), ("r2", R2)):
        lines += table_sql(name, [("x", "INTEGER")], [(x,) for x in rows])
    lines += table_sql("p", PAIR_COLUMNS, p)
    lines += table_sql("q", [("i", "INTEGER"), ("f", "FLOAT"), ("s", "VARCHAR(4)")], q)
    lines += table_sql("g", GROUP_COLUMNS, g)
    lines += table_sql("e", GROUP_COLUMNS, [])
    lines += table_sql("h", JOIN_COLUMNS, JOIN_ROWS)
    schema = "\n".join(lines)
    (HERE / "tables.sql").write_text("-- made by make_setgroup.py (seed %d); see README.md\n" % SEED + schema + "\n")

    out = ["# sqlite3 %s over tables.sql; made by make_setgroup.py (seed %d), see README.md" % (version, SEED)]
    names = set()
    for name, sql in CASES:
        assert name not in names, name
        names.add(name)
        # Each case in a run of its own, so that a failing SELECT names its case.
        text = run_sqlite(schema + "\n.mode quote\n" + sql + ";\n")
        rows = sorted(" | ".join(canonical(x) for x in split_quote_line(l)) for l in text.splitlines())
        out.append("== %s" % name)
        out.append("-- " + sql)
        out.extend(rows)
    (HERE / "expected.txt").write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
