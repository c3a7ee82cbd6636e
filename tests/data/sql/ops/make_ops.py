#!/usr/bin/env python3
"""Writes the relational operator fixture: t.sql (schema and rows of table t) and expected.txt, the answer
the sqlite3 command line gives to each case's SELECT over the same rows.

Each case is a name, how its rows are compared, and the SELECT for sqlite3. "ordered" cases keep sqlite3's
order, which the SELECT fixes with an ORDER BY that ends in a unique key (id, or rowid: id is not sqlite3's
rowid here, so rowid is the insertion position of the row, the order in which the engine stores and reads a
table without index). "sorted" cases are those whose order SQL leaves open; their rows are written sorted as
byte strings, and the test sorts the engine's rows the same way.

The test (tests/sql/TestKVROperatorsSQLite.cpp) holds the same names and SELECT texts beside the operator trees
it builds and checks that the texts agree with expected.txt.

Usage: cd tests/data/sql/ops && python3 make_ops.py      (standard library only; run by hand, committed)
"""

import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from sqlfixture import canonical, literal, parse_quote_value, run_sqlite, sqlite_version  # noqa: E402

SEED = 58313
ROWS = 48
HERE = Path(__file__).resolve().parent

# id is LARGEINT, not INTEGER: for sqlite3 an INTEGER PRIMARY KEY is the rowid itself, and the rowid must stay
# the insertion position.
COLUMNS = [("id", "LARGEINT PRIMARY KEY"), ("a", "INTEGER"), ("b", "INTEGER"), ("d", "DOUBLE"), ("s", "VARCHAR(6)")]
NAMES = [c for c, _ in COLUMNS]
# Texts are lowercase letters and digits (the engine's collation and sqlite3's byte order agree on them) and
# never empty (the engine stores the empty text as NULL).
WORDS = ["k", "ab", "b2", "m0x", "zz9", "q", "7f", "ab1", "x", "9"]
DOUBLES = [0.1, 1.0 / 3.0, 1e-7, 6.02e23, -2.5e-3, 12345.678]

CASES = [
    # -- every column as stored, read through a projection: checks the canonical text of each type
    ("base_all", "ordered", "select id, a, b, d, s from t order by rowid"),
    ("base_live", "ordered", "select * from t order by rowid"),
    # -- projections: computed columns and aliases, in the base table's stored order
    ("proj_arith", "ordered",
     "select id, a + 1 as x, a * b as y, d * 2 as z, a - d as w, -b as nb, b / 2 as h, (a + b) * 3 - 1 as e "
     "from t order by rowid"),
    # the engine's || takes NULL as the empty text; sqlite3's gives NULL, hence coalesce
    ("proj_text", "ordered",
     "select id, upper(s) as u, lower(upper(s)) as l, coalesce(s, '') || 'x' as c, "
     "'p' || coalesce(s, '') || 'q' as c2 from t order by rowid"),
    ("proj_case", "ordered",
     "select id, case when a > 0 then 'pos' when a < 0 then 'neg' else 'none' end as sg, "
     "case a when 1 then 'one' when 2 then 'two' end as nm, "
     "case when b is null then -1 else b * 10 end as bb from t order by rowid"),
    ("proj_fields_reordered", "ordered", "select s as word, d, id as ident, a from t order by rowid"),
    ("proj_over_proj", "ordered", "select x * 2 as y, s from (select a + 1 as x, s from t) order by rowid"),
    ("proj_over_sorted_proj", "ordered", "select x + 1 as y, id from (select a as x, id, d from t) order by d, id"),
    # -- a condition on the projection, on base columns and on a computed column
    ("where_base_columns", "ordered",
     "select id, a + b as x from t where a > 0 or s = 'k' order by rowid"),
    ("where_computed", "ordered", "select id, a * 2 + b as x from t where a * 2 + b > 5 order by rowid"),
    ("where_null_test", "ordered", "select id, s from t where d is null and s is not null order by rowid"),
    # -- DISTINCT: NULLs fold into exactly one row (order left open)
    ("distinct_text", "sorted", "select distinct s from t"),
    ("distinct_two_columns", "sorted", "select distinct a, s from t where b < 4 or b is null"),
    ("distinct_computed", "sorted", "select distinct case when a > 0 then s end as cs from t"),
    # the engine keeps the first row of each value in input order
    ("distinct_first_seen", "ordered", "select s from t group by s order by min(rowid)"),
    ("distinct_order_part", "ordered", "select a, s from t group by a, s order by s desc, min(rowid)"),
    # -- ORDER BY, with NULLs (first ascending, last descending)
    ("order_asc_shown", "ordered", "select id, a from t order by a, id"),
    ("order_desc_shown", "ordered", "select id, d from t order by d desc, id desc"),
    ("order_several", "ordered", "select s, a, id from t order by s desc, a, id"),
    ("order_computed", "ordered", "select id, a * b as x from t order by x desc, id"),
    ("order_alias", "ordered", "select id as k, a from t order by k desc"),
    ("order_hidden", "ordered", "select a from t order by b desc, id"),
    ("order_hidden_computed", "ordered", "select a + 1 as x from t order by s, id"),
    ("order_hidden_with_where", "ordered", "select a from t where b > 3 order by s desc, id"),
    ("order_hidden_by_index", "ordered", "select a, s from t order by id"),
    ("order_hidden_desc_by_key", "ordered", "select a, s from t order by id desc"),
    # -- TOP n, f as LIMIT n OFFSET f - 1
    ("top_base", "ordered", "select * from t order by rowid limit 5 offset 2"),
    ("top_base_count_only", "ordered", "select * from t order by rowid limit 4"),
    ("top_base_zero", "ordered", "select * from t order by rowid limit 0"),
    ("top_base_negative_first", "ordered", "select * from t order by rowid limit 3 offset 0"),
    ("top_base_past_end", "ordered", "select * from t order by rowid limit 10 offset 44"),
    ("top_proj", "ordered", "select id, a + 1 as x, upper(s) as u from t order by rowid limit 4 offset 6"),
    ("top_proj_zero", "ordered", "select id, a + 1 as x from t order by rowid limit 0"),
    ("top_proj_negative_first", "ordered", "select id, a + 1 as x from t order by rowid limit 2 offset 0"),
    ("top_distinct_ordered", "ordered", "select distinct a from t order by a limit 3 offset 1"),
    ("top_distinct_first_seen", "ordered", "select s from t group by s order by min(rowid) limit 3 offset 2"),
    ("top_order_proj", "ordered", "select id, d from t order by d desc, id limit 5 offset 3"),
    ("top_order_proj_zero", "ordered", "select id, d from t order by d desc, id limit 0"),
    ("top_distinct_count_only", "ordered", "select distinct a from t order by a desc limit 4"),
    ("top_distinct_zero", "ordered", "select distinct a from t order by a limit 0"),
    ("top_distinct_negative_first", "ordered", "select s from t group by s order by min(rowid) limit 2 offset 0"),
    ("top_order_proj_count_only", "ordered", "select id, a * b as x from t order by x, id limit 6"),
    ("top_order_proj_negative_first", "ordered", "select id, d from t order by d, id limit 2 offset 0"),
    ("top_order_proj_past_end", "ordered", "select id, d from t order by d, id limit 5 offset 46"),
    ("top_order_by_index", "ordered", "select a, s from t order by id limit 3 offset 4"),
    ("top_order_hidden", "ordered", "select a from t order by b desc, id limit 3"),
    ("top_where_computed", "ordered",
     "select id, a + b as x from t where a + b > 2 order by rowid limit 4 offset 2"),
    ("top_window_once", "ordered", "select a + 1 from t order by rowid limit 5 offset 2"),
    # -- the order the engine keeps: equal sort keys stay in input order
    ("stable_sort_stored_input", "ordered", "select id, b from t order by b, rowid"),
    ("stable_sort_indexed_input", "ordered", "select id, b, s from t order by b, id"),
    ("stable_sort_desc", "ordered", "select id, s from t order by s desc, rowid"),
]


def maybe(rnd, value):
    return None if rnd.random() < 0.15 else value


def make_rows(rnd):
    ids = rnd.sample(range(1, 121), ROWS)  # gaps between keys; inserted out of key order
    rows = []
    for n, i in enumerate(ids):
        a = maybe(rnd, rnd.randint(-4, 4))
        b = maybe(rnd, rnd.randint(0, 9))
        d = maybe(rnd, rnd.randint(-20, 20) / 4.0)
        if n % 7 == 3 and n // 7 < len(DOUBLES):
            d = DOUBLES[n // 7]  # every value that is no short binary fraction appears at least once
        s = maybe(rnd, rnd.choice(WORDS))
        rows.append((i, a, b, d, s))
    return rows


def split_quote_line(line):
    """The values of one quote-mode line; texts may hold no comma here (letters and digits only)."""
    return [parse_quote_value(v) for v in line.split(",")]


def main():
    rnd = random.Random(SEED)
    rows = make_rows(rnd)
    version = sqlite_version()

    create = "CREATE TABLE t (%s);" % ", ".join("%s %s" % c for c in COLUMNS)
    inserts = ["INSERT INTO t VALUES " + ", ".join("(%s)" % ", ".join(literal(x) for x in r) for r in rows[i:i + 8])
               + ";" for i in range(0, len(rows), 8)]
    schema = "\n".join([create] + inserts)
    (HERE / "t.sql").write_text("-- made by make_ops.py (seed %d); see README.md\n" % SEED + schema + "\n")

    out = ["# sqlite3 %s over t.sql; made by make_ops.py (seed %d), see README.md" % (version, SEED)]
    for name, mode, sql in CASES:
        assert mode in ("ordered", "sorted")
        # Each case in a run of its own, so that a failing SELECT names its case.
        script = schema + "\n.mode quote\n" + sql + ";\n"
        text = run_sqlite(script)
        lines = [" | ".join(canonical(x) for x in split_quote_line(l)) for l in text.splitlines()]
        if mode == "sorted":
            lines.sort()
        out.append("== %s %s" % (name, mode))
        out.append("-- " + sql)
        out.extend(lines)
    (HERE / "expected.txt").write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
