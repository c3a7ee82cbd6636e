#!/usr/bin/env python3
"""Writes the SELECT corpus: tables.sql (four small seeded tables) and expected.txt, the answer the sqlite3
command line (/usr/bin/sqlite3 3.40.1) gives to each query over the same rows. Seed 6047.

Each query has an engine form (run by tests/sql/TestKVRSQLCorpus.cpp through the SQL processor) and a SQLite
form (run here); they are the same text except where the two dialects write the same thing differently
(TOP n against LIMIT n, TOP n, f against LIMIT n OFFSET f - 1). A query is "ordered" when its ORDER BY fixes
the order of every row (keys unique over the result), else "sorted": its rows are written sorted as byte
strings and the test sorts the engine's rows the same way. Every ordered query is also run with
PRAGMA reverse_unordered_selects = ON, which must give the same rows: a tie the ORDER BY leaves open would
likely show there.

The queries keep to what both dialects answer alike: no NOT over a comparison that may meet NULL (the engine's
comparison with a NULL operand is false, SQLite's NULL) unless guarded by IS NOT NULL; no text column that may
be NULL against a text constant with <, <= or <> unless guarded (the engine's NULL is the lowest text there); no
NULL in the result of a NOT IN sub-query and no NULL left operand of NOT IN; no TOP inside a set operation (the
engine's TOP belongs to its block); no alias that is a reserved word of the engine (POS); no division by zero;
no text against a number; no '||' or '+' on texts; no empty texts; no LIKE; integers small enough that 32-bit
INTEGER arithmetic does not wrap; doubles are multiples of 0.25, so sums and averages come out the same in any
order of addition.

Usage: cd tests/data/sql/corpus && python3 make_corpus.py      (standard library only; run by hand, committed)
"""

import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from sqlfixture import canonical, parse_quote_value, run_sqlite, sqlite_version, table_sql  # noqa: E402

HERE = Path(__file__).resolve().parent
SEED = 6047
SQLITE_VERSION = "3.40.1"

WORDS = ["ab", "b7", "cat", "d0g", "e", "fox9", "gh", "m1", "zz"]

# name, columns, row count. a is the wide table; b shares k with a; c shares k and g with a (and k with b);
# d shares g with a and c, and nothing with b. So NATURAL joins meet on one column or on two.
TABLES = [
    ("a", [("id", "INTEGER PRIMARY KEY"), ("k", "INTEGER"), ("g", "INTEGER"), ("x", "INTEGER"), ("f", "FLOAT"),
           ("s", "VARCHAR(8)")], 22),
    ("b", [("bid", "INTEGER PRIMARY KEY"), ("k", "INTEGER"), ("y", "INTEGER"), ("t", "VARCHAR(6)")], 16),
    ("c", [("cid", "INTEGER PRIMARY KEY"), ("k", "INTEGER"), ("g", "INTEGER"), ("z", "FLOAT"),
           ("u", "VARCHAR(6)")], 12),
    ("d", [("g", "INTEGER"), ("w", "VARCHAR(4)")], 10),
]


def maybe(rnd, value, p=0.15):
    return None if rnd.random() < p else value


def quarter(rnd, bound):
    return rnd.randint(-4 * bound, 4 * bound) / 4.0


def make_rows(rnd):
    """The rows of each table, checked for what the queries rely on."""
    a_ids = rnd.sample(range(1, 80), 22)
    a = [(i, maybe(rnd, rnd.randint(0, 6)), maybe(rnd, rnd.randint(1, 3)), maybe(rnd, rnd.randint(-10000, 10000)),
          maybe(rnd, quarter(rnd, 100)), maybe(rnd, rnd.choice(WORDS))) for i in a_ids]
    b_ids = rnd.sample(range(100, 200), 16)
    b = [(i, maybe(rnd, rnd.randint(1, 8)), maybe(rnd, rnd.randint(-100, 100)), maybe(rnd, rnd.choice(WORDS)))
         for i in b_ids]
    c_ids = rnd.sample(range(200, 300), 12)
    c = [(i, maybe(rnd, rnd.randint(0, 7)), maybe(rnd, rnd.randint(1, 4)), maybe(rnd, quarter(rnd, 50)),
          maybe(rnd, rnd.choice(WORDS))) for i in c_ids]
    d = [(maybe(rnd, rnd.randint(1, 4), 0.1), maybe(rnd, rnd.choice(WORDS[:6]), 0.1)) for _ in range(10)]
    rows = {"a": a, "b": b, "c": c, "d": d}
    for name, columns, count in TABLES:
        assert len(rows[name]) == count
        for j in range(len(columns)):
            values = [r[j] for r in rows[name]]
            if (j > 0 or name == "d") and None not in values:
                # every column but the primary key holds a NULL
                n = rnd.randrange(count)
                rows[name][n] = rows[name][n][:j] + (None,) + rows[name][n][j + 1:]
                values = [r[j] for r in rows[name]]
            present = [v for v in values if v is not None]
            if columns[j][0] in ("k", "g"):
                assert len(present) > len(set(present)), (name, columns[j][0], "no repeated key")
    return rows


# ---- the hand-written queries ------------------------------------------------------------------------------
# (name, mode, engine form, SQLite form or None when the same). Names group the shapes: f filters, ar
# arithmetic, j joins, g grouping, dn DISTINCT, o ORDER BY, t TOP, s set operations, dt derived tables, sq
# sub-queries, c CASE and COALESCE, x combinations of them.
S, O = "sorted", "ordered"

HAND = [
    # -- filters
    ("f_and", S, "select id, k, x from a where k > 2 and x < 0", None),
    ("f_or", S, "select id, k, s from a where k = 1 or s = 'cat'", None),
    ("f_and_or", S, "select id, k, x, f from a where (k = 2 or k = 4) and (x > 0 or f < 0)", None),
    ("f_not_guarded", S, "select id, x from a where x is not null and not (x > 0)", None),
    ("f_not_or_guarded", S, "select id, k, g from a where k is not null and g is not null and not (k = 1 or g = 2)",
     None),
    ("f_between", S, "select id, x from a where x between -2000 and 3000", None),
    ("f_not_between", S, "select id, x from a where x not between -2000 and 3000", None),
    ("f_between_text", S, "select id, s from a where s between 'b' and 'f'", None),
    ("f_between_float", S, "select id, f from a where f between -10.5 and 50", None),
    ("f_between_columns", S, "select id, k, g, x from a where g between 1 and k", None),
    ("f_in_list", S, "select id, k from a where k in (1, 3, 5)", None),
    ("f_in_text", S, "select id, s from a where s in ('ab', 'zz', 'cat')", None),
    ("f_not_in_list", S, "select id, k from a where k is not null and k not in (1, 3, 5)", None),
    ("f_not_in_text", S, "select bid, t from b where t is not null and t not in ('ab', 'e', 'gh')", None),
    ("f_is_null", S, "select id, x from a where x is null", None),
    ("f_float_against_int", S, "select id, f, x from a where f > x", None),
    ("f_text_cmp", S, "select id, s from a where s >= 'd'", None),
    ("f_text_lt", S, "select bid, t from b where t is not null and t < 'cat'", None),
    ("f_columns_equal", S, "select id, k, g from a where k = g", None),
    ("f_not_equal", S, "select id, k from a where k <> 3", None),
    ("f_none", S, "select id from a where x > 20000", None),
    ("f_star_filtered", S, "select * from c where k > 2", None),
    # -- arithmetic (no zero divisor; INTEGER division truncates towards zero in both)
    ("ar_basic", S, "select id, x + 1, x - k, k * 3, x * 2 + g from a", None),
    ("ar_div", S, "select id, x / 7, x / (abs(k) + 1), -x / 3 from a", None),
    ("ar_float", S, "select id, f * 2, f + x, f / 4, x / 2.0 from a", None),
    ("ar_mixed", S, "select id, f * k - g, (x + f) / 2 from a", None),
    ("ar_abs", S, "select id, abs(x), abs(f), abs(k - 3) from a", None),
    ("ar_abs_where", S, "select id from a where abs(x) > 5000 and abs(f) < 80", None),
    ("ar_parens", S, "select id, (x + k) * (g - 2), x - (k - g) from a", None),
    ("ar_precedence", S, "select bid, y + 2 * 3, (y + 2) * 3, y - 4 / 2 from b", None),
    ("ar_constants", S, "select bid, 7 / 2, -7 / 2, 2.5 * 4 from b where bid < 130", None),
    # -- comma joins
    ("j_comma2", S, "select a.id, b.bid, a.k, b.y from a, b where a.k = b.k", None),
    ("j_comma2_two_keys", S, "select a.id, c.cid from a, c where a.k = c.k and a.g = c.g", None),
    ("j_comma3", S, "select a.id, b.bid, c.cid from a, b, c where a.k = b.k and b.k = c.k", None),
    ("j_comma3_chain", S, "select a.id, c.cid, d.w from a, c, d where a.g = c.g and c.g = d.g", None),
    ("j_comma3_later_link", S, "select d.w, a.id, b.bid from d, b, a where a.g = d.g and a.k = b.k", None),
    ("j_comma3_filtered", S,
     "select a.id, b.bid, d.w from a, b, d where a.k = b.k and d.g = a.g and b.y < 50 and d.w is not null "
     "and d.w <> 'e'", None),
    ("j_comma_cross", S, "select a.id, d.g, d.w from a, d where a.id < 20", None),
    ("j_comma_non_equal", S, "select a.id, b.bid from a, b where a.x < b.y * 10 and a.k = 2", None),
    ("j_comma_self", S, "select p.id, q.id from a p, a q where p.k = q.k and p.id < q.id", None),
    ("j_comma_star", S, "select * from c, d where c.g = d.g", None),
    # -- explicit joins
    ("j_inner", S, "select a.id, b.bid, a.k from a inner join b on a.k = b.k", None),
    ("j_inner_two_keys", S, "select a.id, c.cid from a join c on a.k = c.k and a.g = c.g", None),
    ("j_inner_residue", S, "select a.id, b.bid, a.x, b.y from a join b on a.k = b.k and a.x > b.y", None),
    ("j_inner_where", S, "select a.id, b.bid from a join b on a.k = b.k where b.t is not null and a.g = 2", None),
    ("j_inner_non_equal", S, "select b.bid, d.g from b join d on b.y > d.g * 20", None),
    ("j_inner_star", S, "select * from b join d on b.k = d.g", None),
    ("j_left", S, "select a.id, b.bid, b.y from a left join b on a.k = b.k", None),
    ("j_left_on_right_cond", S, "select a.id, b.bid, b.y from a left join b on a.k = b.k and b.y > 0", None),
    ("j_left_where_right_cond", S, "select a.id, b.bid, b.y from a left join b on a.k = b.k where b.y > 0", None),
    ("j_left_on_left_cond", S, "select a.id, b.bid from a left join b on a.k = b.k and a.x > 0", None),
    ("j_left_anti", S, "select a.id, a.k from a left join b on a.k = b.k where b.bid is null", None),
    ("j_left_residue_only", S, "select b.bid, d.g, d.w from b left join d on b.y < d.g", None),
    ("j_right", S, "select a.id, b.bid, b.k from a right join b on a.k = b.k", None),
    ("j_full", S, "select a.id, b.bid, a.k, b.k from a full join b on a.k = b.k", None),
    ("j_full_residue", S, "select a.id, b.bid from a full join b on a.k = b.k and a.x < b.y * 100", None),
    ("j_full_unmatched", S, "select a.id, b.bid from a full join b on a.k = b.k where a.id is null or b.bid is null",
     None),
    ("j_cross", S, "select a.id, d.w from a cross join d where a.k = 1", None),
    ("j_using", S, "select a.id, b.bid, a.k from a join b using (k)", None),
    ("j_using_two", S, "select a.id, c.cid, c.g from a join c using (k, g)", None),
    ("j_using_left", S, "select a.id, b.bid, b.k from a left join b using (k)", None),
    ("j_using_full", S, "select a.id, d.w, a.g, d.g from a full join d using (g)", None),
    ("j_natural", S, "select a.id, b.bid, a.k from a natural join b", None),
    ("j_natural_two", S, "select a.id, c.cid, a.k, a.g from a natural join c", None),
    ("j_natural_left", S, "select a.id, d.w from a natural left join d", None),
    ("j_natural_full", S, "select c.cid, d.w, c.g, d.g from c natural full join d", None),
    ("j_paren_left_nested", S, "select a.id, b.bid, c.cid from (a join b on a.k = b.k) join c on b.k = c.k", None),
    ("j_paren_right_nested", S, "select a.id, b.bid, c.cid from a join (b join c on b.k = c.k) on a.k = b.k", None),
    ("j_paren_outer", S,
     "select a.id, b.bid, d.w from (a left join b on a.k = b.k) left join d on a.g = d.g", None),
    ("j_paren_right_outer", S,
     "select a.id, c.cid, d.w from a left join (c join d on c.g = d.g) on a.k = c.k", None),
    ("j_chain_three", S, "select a.id, b.bid, c.cid from a join b on a.k = b.k left join c on b.k = c.k", None),
    ("j_chain_full_left", S,
     "select a.id, b.bid, d.w from a full join b on a.k = b.k left join d on a.g = d.g", None),
    ("j_self_join", S, "select p.id, q.id from a p join a q on p.k = q.k where p.id < q.id", None),
    ("j_explicit_and_comma", S, "select a.id, b.bid, d.w from a join b on a.k = b.k, d where d.g = a.g", None),
    ("j_explicit_where_key", S, "select a.id, b.bid from a join b on a.x > 0 where a.k = b.k", None),
    ("j_left_right_same", S,
     "select a.id, b.bid, c.cid from a left join b on a.k = b.k right join c on a.g = c.g", None),
    # -- grouping
    ("g_count", S, "select g, count(*), count(x), count(s) from a group by g", None),
    ("g_sum_min_max", S, "select k, sum(x), min(x), max(x) from a group by k", None),
    ("g_avg", S, "select g, avg(x), avg(f) from a group by g", None),
    ("g_text", S, "select g, min(s), max(s), count(s) from a group by g", None),
    ("g_two_columns", S, "select k, g, count(*), sum(x) from a group by k, g", None),
    ("g_text_key", S, "select s, count(*), sum(f), max(k) from a group by s", None),
    ("g_key_not_shown", S, "select count(*), sum(y) from b group by k", None),
    ("g_having_count", S, "select k, count(*) from a group by k having count(*) > 2", None),
    ("g_having_sum", S, "select g, sum(x) from a group by g having sum(x) > 0", None),
    ("g_having_not_shown", S, "select g, count(*) from a group by g having max(x) > 5000", None),
    ("g_having_and", S, "select k, count(*), min(f) from a group by k having count(*) >= 2 and min(f) < 0", None),
    ("g_where_having", S, "select k, avg(f) from a where f is not null group by k having count(*) >= 2", None),
    ("g_whole", S, "select count(*), count(k), sum(x), avg(x), min(s), max(f) from a", None),
    ("g_whole_empty", S, "select count(*), count(x), sum(x), max(s) from a where x > 20000", None),
    ("g_aggregate_expression", S, "select g, sum(x * 2), max(abs(f)), min(x + k) from a group by g", None),
    ("g_alias", S, "select k + 1 as kk, count(*) from a group by kk", None),
    ("g_join", S, "select b.t, count(*), sum(a.x) from a join b on a.k = b.k group by b.t", None),
    ("g_left_join_count", S, "select a.id, count(b.bid), count(*) from a left join b on a.k = b.k group by a.id",
     None),
    ("g_join_having", S,
     "select a.k, count(*), sum(b.y) from a join b on a.k = b.k group by a.k having count(*) > 2", None),
    ("g_three_tables", S,
     "select d.w, count(*), min(a.id) from a, c, d where a.k = c.k and c.g = d.g group by d.w", None),
    ("g_order", O, "select g, count(*) from a group by g order by g", None),
    ("g_order_desc", O, "select k, sum(x) from a group by k order by k desc", None),
    ("g_order_positions", O, "select g, count(*) from a group by g order by 2, 1", None),
    # -- DISTINCT
    ("dn_one", S, "select distinct k from a", None),
    ("dn_two", S, "select distinct k, g from a", None),
    ("dn_text", S, "select distinct s from a", None),
    ("dn_join", S, "select distinct b.t from a join b on a.k = b.k", None),
    ("dn_expression", S, "select distinct k * 2, g from a", None),
    ("dn_order", O, "select distinct g from a order by g", None),
    ("dn_order_desc", O, "select distinct k from a order by k desc", None),
    # -- ORDER BY
    ("o_id", O, "select id, x from a order by id", None),
    ("o_nulls_first", O, "select id, x from a order by x, id", None),
    ("o_nulls_desc", O, "select id, x from a order by x desc, id", None),
    ("o_text", O, "select id, s from a order by s, id", None),
    ("o_positions", O, "select id, k, x from a order by 2, 1", None),
    ("o_two_keys", O, "select k, g, id from a order by k, g desc, id", None),
    ("o_alias", O, "select id, x * 2 as dx from a order by dx, id", None),
    ("o_join", O, "select a.id, b.bid from a join b on a.k = b.k order by a.id, b.bid", None),
    ("o_join_desc", O, "select b.bid, a.id, b.y from a join b on a.k = b.k order by 3 desc, 1, 2", None),
    # -- TOP
    ("t_top", O, "select top 5 id, x from a order by id", "select id, x from a order by id limit 5"),
    ("t_top_first", O, "select top 3, 4 id from a order by id", "select id from a order by id limit 3 offset 3"),
    ("t_top_first_one", O, "select top 2, 1 bid, y from b order by bid",
     "select bid, y from b order by bid limit 2 offset 0"),
    ("t_top_desc", O, "select top 4 id, x from a order by x desc, id",
     "select id, x from a order by x desc, id limit 4"),
    ("t_top_join", O, "select top 5 a.id, b.bid from a join b on a.k = b.k order by a.id, b.bid",
     "select a.id, b.bid from a join b on a.k = b.k order by a.id, b.bid limit 5"),
    ("t_top_group", O, "select top 2 g, count(*) from a group by g order by g",
     "select g, count(*) from a group by g order by g limit 2"),
    ("t_top_beyond", O, "select top 100 bid from b order by bid", "select bid from b order by bid limit 100"),
    ("t_top_first_beyond", O, "select top 5, 14 bid from b order by bid",
     "select bid from b order by bid limit 5 offset 13"),
    ("t_top_distinct", O, "select distinct top 3 k from a order by k",
     "select distinct k from a order by k limit 3"),
    # -- set operations
    ("s_union", S, "select k from a union select k from b", None),
    ("s_union_all", S, "select k from a union all select k from b", None),
    ("s_intersect", S, "select k from a intersect select k from c", None),
    ("s_except", S, "select k from a except select k from b", None),
    ("s_union_two_columns", S, "select k, s from a union select k, t from b", None),
    ("s_intersect_two_columns", S, "select k, g from a intersect select k, g from c", None),
    ("s_union_text", S, "select s from a union select u from c", None),
    ("s_union_float", S, "select f from a where f > 0 union all select z from c where z > 0", None),
    ("s_union_three", S, "select k from a union select k from b union select k from c", None),
    ("s_except_then_union", S, "select k from a except select k from b union select g from d", None),
    ("s_union_then_except", S, "select k from a union select k from b except select k from c", None),
    ("s_filtered", S, "select g from a where x > 0 except select g from d where w = 'e'", None),
    ("s_union_join", S, "select a.id from a join b on a.k = b.k union select c.cid from c where c.k > 3", None),
    ("s_union_grouped", S, "select g, count(*) from a group by g union all select g, count(*) from c group by g",
     None),
    ("s_union_computed", S, "select k + 1 from a union select g * 2 from d", None),
    ("s_union_order", O, "select k from a union select k from b order by 1", None),
    ("s_union_order_desc", O, "select bid, y from b where y > 0 union select cid, g from c order by 1 desc", None),
    ("s_intersect_empty", S, "select id from a intersect select bid from b", None),
    # -- derived tables
    ("dt_simple", S, "select q.id, q.x2 from (select id, x * 2 as x2 from a where k > 1) q", None),
    ("dt_grouped_filtered", S, "select q.k, q.n from (select k, count(*) as n from a group by k) q where q.n > 1",
     None),
    ("dt_join", S, "select a.id, q.n from a join (select k, count(*) as n from b group by k) q on a.k = q.k", None),
    ("dt_join_comma", S, "select a.id, q.m from a, (select g, max(z) as m from c group by g) q where a.g = q.g",
     None),
    ("dt_nested", S, "select r.k from (select q.k from (select k from a where x > 0) q where q.k > 1) r", None),
    ("dt_union_grouped", S, "select u.k, count(*) from (select k from a union all select k from b) u group by u.k",
     None),
    ("dt_distinct_count", S, "select count(*) from (select distinct k from a) q", None),
    ("dt_aggregate_of_aggregate", S, "select max(q.sx), min(q.sx) from (select g, sum(x) as sx from a group by g) q",
     None),
    ("dt_order", O, "select q.id from (select id, k from a where k is not null) q order by q.id", None),
    ("dt_two", S,
     "select p.k, p.n, q.n from (select k, count(*) as n from a group by k) p, "
     "(select k, count(*) as n from c group by k) q where p.k = q.k", None),
    ("dt_left", S,
     "select b.bid, q.sx from b left join (select k, sum(x) as sx from a group by k) q on b.k = q.k", None),
    # -- sub-queries
    ("sq_in", S, "select id from a where k in (select k from b where y > 0)", None),
    ("sq_in_union", S, "select id from a where k in (select k from b union select k from c)", None),
    ("sq_in_grouped", S, "select bid from b where k in (select k from a group by k having count(*) > 2)", None),
    ("sq_not_in", S, "select id, k from a where k is not null and k not in (select k from b where k is not null)",
     None),
    ("sq_not_in_filtered", S,
     "select id from a where k is not null and k not in (select k from c where k is not null and z > 0)", None),
    ("sq_not_in_text", S, "select bid from b where t is not null and t not in (select w from d where w is not null)",
     None),
    ("sq_exists", S, "select id from a where exists (select * from b where b.k = a.k)", None),
    ("sq_not_exists", S, "select id from a where not exists (select * from b where b.k = a.k)", None),
    ("sq_exists_uncorrelated", S, "select bid from b where exists (select * from d where g = 4)", None),
    ("sq_exists_and_not_exists", S,
     "select id from a where exists (select * from b where b.k = a.k) "
     "and not exists (select * from c where c.k = a.k)", None),
    ("sq_exists_join", S,
     "select b.bid from b where exists (select * from a join c on a.k = c.k where a.k = b.k)", None),
    ("sq_scalar_where", S, "select id, x from a where x > (select avg(x) from a)", None),
    ("sq_scalar_select", S, "select id, (select count(*) from b) from a where k = 2", None),
    ("sq_scalar_arith", S, "select id, x - (select min(x) from a) from a", None),
    ("sq_corr_select_count", S, "select id, (select count(*) from b where b.k = a.k) from a", None),
    ("sq_corr_where", S, "select id from a where (select count(*) from b where b.k = a.k) > 1", None),
    ("sq_corr_in", S, "select id from a where k in (select c.k from c where c.g = a.g)", None),
    ("sq_corr_self_avg", S, "select o.id, o.x from a o where o.x > (select avg(i.x) from a i where i.g = o.g)",
     None),
    ("sq_corr_self_count", S, "select o.id from a o where (select count(*) from a i where i.k = o.k) > 1", None),
    ("sq_corr_self_select", S, "select o.id, (select min(i.id) from a i where i.s = o.s) from a o", None),
    ("sq_corr_self_exists", S,
     "select o.id from a o where exists (select * from a i where i.k = o.k and i.id <> o.id)", None),
    ("sq_having_scalar", S,
     "select g, count(*) from a group by g having count(*) > (select count(*) from d where g = 1)", None),
    ("sq_derived_in", S, "select q.id from (select id, k from a where x > 0) q where q.k in (select k from b)", None),
    # -- CASE and COALESCE
    ("c_case_searched", S,
     "select id, case when x > 0 then 'pos' when x < 0 then 'neg' else 'none' end from a", None),
    ("c_case_simple", S, "select id, case g when 1 then 'one' when 2 then 'two' else 'many' end from a", None),
    ("c_case_no_else", S, "select id, case when k > 3 then k * 10 end from a", None),
    ("c_case_numeric", S, "select id, case when f is null then 0 else f * 2 end from a", None),
    ("c_case_where", S, "select id from a where case when k is null then 0 else k end > 2", None),
    ("c_case_group", S, "select case when x > 0 then 1 else 0 end as sgn, count(*) from a group by sgn", None),
    ("c_case_in_aggregate", S, "select g, sum(case when x > 0 then 1 else 0 end), count(*) from a group by g", None),
    ("c_case_join", S,
     "select a.id, case when b.bid is null then -1 else b.y end from a left join b on a.k = b.k", None),
    ("c_coalesce", S, "select id, coalesce(x, k, -1) from a", None),
    ("c_coalesce_text", S, "select id, coalesce(s, 'none') from a", None),
    ("c_coalesce_join", S, "select a.id, coalesce(b.y, 0) from a left join b on a.k = b.k", None),
    ("c_case_order", O, "select id, case when g = 1 then 'x' else 'y' end from a order by id", None),
    # -- combinations: sub-queries in ON, nested and correlated two levels deep, outer joins of three tables,
    #    derived tables joined, ordered and filtered, repeated and constant columns
    ("x_order_agg_alias", O, "select g, count(*) as n from a group by g order by n desc, g", None),
    ("x_derived_top", O, "select q.id from (select top 3 id from a order by id) q order by q.id",
     "select q.id from (select id from a order by id limit 3) q order by q.id"),
    ("x_corr_grouped_select", S, "select g, count(*), (select count(*) from d where d.g = a.g) from a group by g",
     None),
    ("x_in_nested_scalar", S, "select bid from b where k in (select k from a where x > (select avg(x) from a))", None),
    ("x_exists_two_levels", S,
     "select id from a where exists (select * from b where b.k = a.k and exists (select * from c where c.k = b.k))",
     None),
    ("x_on_scalar", S, "select a.id, b.bid from a join b on a.k = b.k and b.y > (select avg(y) from b)", None),
    ("x_left_on_scalar", S, "select a.id, b.bid from a left join b on a.k = b.k and b.y > (select avg(y) from b)",
     None),
    ("x_count_distinct", S, "select g, count(distinct k), sum(distinct k) from a group by g", None),
    ("x_join_three_outer_group", S,
     "select d.w, count(a.id), count(c.cid) from d left join a on d.g = a.g left join c on a.k = c.k group by d.w",
     None),
    ("x_left_or_null", S, "select a.id, b.bid from a left join b on a.k = b.k where a.k in (1, 2) or b.y is null",
     None),
    ("x_between_expressions", S, "select id, k, x from a where x between k * 100 and k * 2000", None),
    ("x_on_coalesce", S, "select a.id, b.bid from a join b on coalesce(a.k, 8) = b.k", None),
    ("x_on_or", S, "select a.id, b.bid from a join b on a.k = b.k or a.g = b.k", None),
    ("x_left_on_or", S, "select a.id, b.bid from a left join b on a.k = b.k or a.g = b.k", None),
    ("x_self_three", S,
     "select p.id, q.id, r.id from a p, a q, a r where p.k = q.g and q.k = r.g and p.id < 30", None),
    ("x_comma_four", S, "select a.id, b.bid, c.cid, d.w from a, b, c, d where a.k = b.k and a.k = c.k and c.g = d.g",
     None),
    ("x_qualified_star", S, "select a.*, b.bid from a join b on a.k = b.k", None),
    ("x_derived_star", S, "select * from (select id, k from a where g = 1) q", None),
    ("x_repeated_column", S, "select id, id, k, k from a where g = 3", None),
    ("x_repeated_union", S, "select k, k from a union select g, g from d", None),
    ("x_constants", S, "select 1, 'lit', 2.5 from d", None),
    ("x_scalar_empty", S, "select id, (select max(y) from b where b.k = 99) from a where g = 1", None),
    ("x_cross_count", S, "select count(*), sum(b.y) from a, b", None),
    ("x_derived_union_join", S,
     "select a.id, u.k from a join (select k from b union select k from c) u on a.k = u.k", None),
    ("x_case_nested", S,
     "select id, case when k is null then 'nk' when g is null then 'ng' "
     "else case when k > g then 'kg' else 'gk' end end from a", None),
    ("x_group_case_key", S,
     "select case when k > 3 then 1 else 0 end as big, min(id), max(id), count(*) from a group by big", None),
    ("x_not_in_correlated", S,
     "select id from a where k is not null and k not in (select c.k from c where c.g = a.g and c.k is not null)",
     None),
    ("x_in_select_expr", S, "select id from a where k + 1 in (select k from b where k is not null)", None),
    ("x_scalar_in_case", S,
     "select id, case when x > (select avg(x) from a) then 'hi' else 'lo' end from a where x is not null", None),
    ("x_natural_three", S, "select a.id, b.bid, c.cid from a natural join b natural join c", None),
    ("x_using_chain", S, "select a.id, b.bid, c.cid from a join b using (k) join c using (k)", None),
    ("x_having_avg", S, "select g, avg(x) from a group by g having avg(x) > 0", None),
    # ORDER BY over a derived table whose query is a set operation
    ("x_union_derived_order", O,
     "select u.k from (select k from a union select k from b) u where u.k is not null order by u.k desc", None),
    ("x_union_derived_order_second", O,
     "select u.y from (select bid, y from b union select cid, g from c) u where u.y is not null order by u.y desc",
     None),
    # a WHERE over a derived set operation naming its column without the derived table's name
    ("x_union_derived_where_unqualified", S, "select * from (select k from a union select k from b) u where k > 2",
     None),
    # a computed column named like a column of its table
    ("x_computed_alias_field_name", S, "select bid, y * 2 as y from b", None),
    # "*" over a join of derived tables shows the derived tables' columns
    ("x_join_derived_star", S, "select * from (select k from a where g = 1) q join (select k from b) r on q.k = r.k",
     None),
    ("x_join_derived_columns", S,
     "select q.k, r.bid from (select k from a where g = 1) q join (select bid, k from b) r on q.k = r.k", None),
    ("x_corr_arith", S, "select id from a where k in (select k from b where b.y > a.x / 100)", None),
    ("x_corr_self_rank", S, "select o.id, (select count(*) from a i where i.g = o.g and i.id < o.id) from a o", None),
    ("x_exists_or", S,
     "select id from a where exists (select * from b where b.k = a.k) or exists (select * from c where c.g = a.g)",
     None),
]

# ---- the generated queries -----------------------------------------------------------------------------------
COLUMNS = {name: [(c, t.split()[0]) for c, t in columns] for name, columns, _ in TABLES}
# Join edges: (left table, right table, column both carry).
EDGES = [("a", "b", "k"), ("a", "c", "k"), ("a", "c", "g"), ("a", "d", "g"), ("b", "c", "k"), ("c", "d", "g")]
KINDS = [",", "join", "left join", "right join", "full join"]


def kind_of(t):
    return "int" if t == "INTEGER" else "float" if t == "FLOAT" else "text"


def predicate(rnd, table, column, ctype):
    """A condition on one column that both dialects answer alike, also on NULL."""
    col = "%s.%s" % (table, column)
    kind = kind_of(ctype)
    if rnd.random() < 0.15:
        return col + rnd.choice([" is null", " is not null"])
    if kind == "text":
        words = rnd.sample(WORDS, 3)
        return rnd.choice(["%s = '%s'" % (col, words[0]), "%s >= '%s'" % (col, words[0]),
                           "%s in ('%s', '%s', '%s')" % ((col,) + tuple(words)),
                           "%s between '%s' and '%s'" % ((col,) + tuple(sorted(words[:2])))])
    if column in ("x",):
        n = rnd.randint(-8000, 8000)
    elif column in ("y",):
        n = rnd.randint(-80, 80)
    elif kind == "float":
        n = rnd.randint(-60, 60) + rnd.choice([0, 0.5, 0.25])
    elif column in ("id", "bid", "cid"):
        n = rnd.choice({"id": [20, 40, 60], "bid": [130, 150, 170], "cid": [230, 250, 270]}[column])
    else:
        n = rnd.randint(1, 5)
    lo = n - rnd.randint(1, 3) * (1000 if column == "x" else 20 if column == "y" else 2)
    return rnd.choice(["%s > %s" % (col, n), "%s < %s" % (col, n), "%s = %s" % (col, n),
                       "%s between %s and %s" % (col, lo, n), "%s not between %s and %s" % (col, lo, n),
                       "%s <> %s" % (col, n)])


def random_predicate(rnd, tables):
    t = rnd.choice(tables)
    c, ct = rnd.choice(COLUMNS[t])
    p = predicate(rnd, t, c, ct)
    if rnd.random() < 0.25:
        t2 = rnd.choice(tables)
        c2, ct2 = rnd.choice(COLUMNS[t2])
        p = "(%s %s %s)" % (p, rnd.choice(["and", "or"]), predicate(rnd, t2, c2, ct2))
    return p


def join_tree(rnd, n):
    """A FROM clause over n tables linked by EDGES (each table once), the tables, and its key conditions when
    written as a comma join."""
    while True:
        first = rnd.choice("abcd")
        tables, parts = [first], [first]
        for _ in range(n - 1):
            links = [(l, r, c) for (l, r, c) in EDGES + [(r, l, c) for (l, r, c) in EDGES]
                     if l in tables and r not in tables]
            if not links:
                break
            l, r, c = rnd.choice(links)
            tables.append(r)
            parts.append((r, "%s.%s = %s.%s" % (l, c, r, c)))
        if len(tables) == n:
            return tables, parts


def random_join(rnd, i):
    n = rnd.choice([2, 2, 3])
    tables, parts = join_tree(rnd, n)
    comma = rnd.random() < 0.3
    if comma:
        from_ = ", ".join([tables[0]] + [r for r, _ in parts[1:]])
        conds = [c for _, c in parts[1:]]
    else:
        from_ = tables[0]
        for r, c in parts[1:]:
            from_ += " %s %s on %s" % (rnd.choice(KINDS[1:]), r, c)
        conds = []
    shown = []
    for t in tables:
        cols = COLUMNS[t]
        for c, _ in rnd.sample(cols, rnd.randint(1, 2)):
            shown.append("%s.%s" % (t, c))
    if rnd.random() < 0.6:
        conds.append(random_predicate(rnd, tables))
    sql = "select %s from %s" % (", ".join(shown), from_)
    if conds:
        sql += " where " + " and ".join(conds)
    return ("r_join_%d" % i, S, sql, None)


AGGREGATES = ["count(*)", "count(%s)", "sum(%s)", "min(%s)", "max(%s)", "avg(%s)"]


def random_group(rnd, i):
    if rnd.random() < 0.4:
        tables, parts = join_tree(rnd, 2)
        from_ = "%s join %s on %s" % (tables[0], parts[1][0], parts[1][1])
    else:
        tables = [rnd.choice("abc")]
        from_ = tables[0]
    columns = [(t, c, ct) for t in tables for c, ct in COLUMNS[t]]
    keys = rnd.sample([x for x in columns if x[1] in ("k", "g", "s", "t", "u", "w")], rnd.randint(1, 2))
    numeric = [x for x in columns if kind_of(x[2]) != "text" and x[1] not in ("id", "bid", "cid")]
    aggs = []
    for _ in range(rnd.randint(1, 3)):
        a = rnd.choice(AGGREGATES)
        if "%s" in a:
            t, c, ct = rnd.choice(numeric if a.startswith(("sum", "avg")) else columns)
            a = a % ("%s.%s" % (t, c))
        aggs.append(a)
    key_text = ["%s.%s" % (t, c) for t, c, _ in keys]
    sql = "select %s from %s" % (", ".join(key_text + aggs), from_)
    if rnd.random() < 0.4:
        sql += " where " + random_predicate(rnd, tables)
    sql += " group by " + ", ".join(key_text)
    if rnd.random() < 0.4:
        t, c, ct = rnd.choice(numeric)
        sql += " having " + rnd.choice(["count(*) > 1", "count(*) >= 2", "min(%s.%s) < 0" % (t, c),
                                         "max(%s.%s) > 0" % (t, c)])
    return ("r_group_%d" % i, S, sql, None)


# Columns of each kind a set operation's input may show.
SET_COLUMNS = {
    "int": [("a", "k"), ("a", "g"), ("a", "x"), ("b", "k"), ("b", "y"), ("c", "k"), ("c", "g"), ("d", "g")],
    "text": [("a", "s"), ("b", "t"), ("c", "u"), ("d", "w")],
    "float": [("a", "f"), ("c", "z")],
}
SHAPES = [["int"], ["int"], ["text"], ["float"], ["int", "text"], ["int", "int"]]


def random_set_input(rnd, shape):
    while True:
        picks = [rnd.choice(SET_COLUMNS[k]) for k in shape]
        tables = {t for t, _ in picks}
        if len(tables) == 1:
            break
    t = picks[0][0]
    sql = "select %s from %s" % (", ".join(c for _, c in picks), t)
    if rnd.random() < 0.5:
        c, ct = rnd.choice(COLUMNS[t])
        sql += " where " + predicate(rnd, t, c, ct).replace(t + ".", "")
    return sql


def random_set(rnd, i):
    shape = rnd.choice(SHAPES)
    count = rnd.choice([1, 1, 2])
    # INTERSECT binds tighter than UNION and EXCEPT in some dialects, left to right in others: never mixed
    if rnd.random() < 0.25:
        ops = ["intersect"] * count
    else:
        ops = [rnd.choice(["union", "union all", "except"]) for _ in range(count)]
    sql = random_set_input(rnd, shape)
    for op in ops:
        sql += " %s %s" % (op, random_set_input(rnd, shape))
    return ("r_set_%d" % i, S, sql, None)


def random_queries(rnd):
    out = []
    for i in range(40):
        out.append(random_join(rnd, i))
    for i in range(35):
        out.append(random_group(rnd, i))
    for i in range(30):
        out.append(random_set(rnd, i))
    return out


# ---- writing ---------------------------------------------------------------------------------------------------
def answer(schema, sql, pragma=""):
    text = run_sqlite(schema + "\n" + pragma + ".mode quote\n" + sql + ";\n")
    return [" | ".join(canonical(parse_quote_value(v)) for v in line.split(",")) for line in text.splitlines()]


def main():
    version = sqlite_version()
    assert version == SQLITE_VERSION, version
    rnd = random.Random(SEED)
    rows = make_rows(rnd)
    lines = []
    for name, columns, _ in TABLES:
        lines += table_sql(name, columns, rows[name])
    schema = "\n".join(lines)
    (HERE / "tables.sql").write_text("-- made by make_corpus.py (seed %d, sqlite3 %s); see README.md\n"
                                     % (SEED, version) + schema + "\n")

    out = ["# sqlite3 %s over tables.sql; made by make_corpus.py (seed %d), see README.md" % (version, SEED)]
    names = set()
    for name, mode, engine, lite in HAND + random_queries(rnd):
        assert name not in names, name
        names.add(name)
        lite = lite or engine
        got = answer(schema, lite)
        if mode == O:
            again = answer(schema, lite, "PRAGMA reverse_unordered_selects = ON;\n")
            assert got == again, (name, "ORDER BY leaves ties")
        else:
            got.sort()
        out.append("== %s %s" % (name, mode))
        out.append("-- " + lite)
        out.append("=> " + engine)
        out.extend(got)
    (HERE / "expected.txt").write_text("\n".join(out) + "\n")
    print("%d queries" % len(names))


if __name__ == "__main__":
    main()
