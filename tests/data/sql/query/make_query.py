#!/usr/bin/env python3
"""Writes the query component's fixture: tables.sql (two small tables written out below) and expected.txt, what
the sqlite3 command line answers to each case of cases.txt over those tables, with every parameter of a
statement written into sqlite3's text as a literal:

- a SELECT case: its rows, in sqlite3's order when the case is "ordered" (its ORDER BY fixes every row; the
  generator checks that PRAGMA reverse_unordered_selects = ON gives the same), else sorted as byte strings;
- an exec case: changes() after each statement, then every table's rows by key.

The engine runs the same statements with the parameters set through the query's typed setters, so a parameter
of each kind has the value the literal gives sqlite3: a date as its 'YYYY-MM-DD' text and a date-time as its
'YYYY-MM-DD HH:MM:SS' text (sqlite3 keeps dates as texts, and those compare in the order of the days), a NULL
of a known kind as NULL.

Usage: cd tests/data/sql/query && python3 make_query.py      (standard library only; run by hand, committed)
"""

import datetime
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from sqlfixture import SQLITE, canonical, literal, parse_quote_value, sqlite_version, table_sql  # noqa: E402

HERE = Path(__file__).resolve().parent
SQLITE_VERSION = "3.40.1"

# p holds a column of every kind a parameter is compared with: INTEGER, FLOAT, CURRENCY (numbers exact in
# binary with at most four decimals, so the engine's fixed-point currency and sqlite3's doubles agree, sums and
# averages too), VARCHAR, WIDEVARCHAR, DATE and TIMESTAMP (written as sqlite3 keeps them: ISO texts). Rows are
# out of key order; n repeats (the groups), every column but the key holds a NULL, a date repeats with another
# time of day. q's pid meets some of p's ids twice, one not at all (10), and is NULL once.
TABLES = [
    ("p", [("id", "INTEGER PRIMARY KEY"), ("n", "INTEGER"), ("f", "FLOAT"), ("c", "CURRENCY"), ("s", "VARCHAR(8)"),
           ("w", "WIDEVARCHAR(8)"), ("d", "DATE"), ("ts", "TIMESTAMP")],
     [(4, 3, 2.5, 12.5, "ab", "wa", "2024-03-05", "2024-03-05 10:30:00"),
      (1, 7, -1.25, 3.25, "cd", "wb", "2023-12-31", "2023-12-31 23:59:59"),
      (9, 3, 0.75, 100.75, "ef", "wc", "2024-02-29", "2024-02-29 00:00:00"),
      (2, None, 4.0, None, "gh", None, "2024-03-06", None),
      (7, 5, None, 7.0, None, "we", None, "2024-03-05 08:00:00"),
      (3, 7, 10.5, 0.5, "ij", "wf", "2024-01-15", "2024-01-15 12:00:00"),
      (8, -2, 2.5, -4.75, "kl", "wg", "2024-03-05", "2024-03-06 00:00:01"),
      (5, 5, 3.0, 12.5, "mn", "wh", "2022-07-01", "2022-07-01 06:15:00"),
      (6, 3, -0.5, 12.0, "ab", "wa", "2024-03-07", "2024-03-07 18:45:30")]),
    ("q", [("qid", "INTEGER PRIMARY KEY"), ("pid", "INTEGER"), ("qty", "INTEGER"), ("note", "VARCHAR(8)")],
     [(13, 4, 1, "x3"),
      (11, 4, 2, "x1"),
      (12, 1, 5, "x2"),
      (14, 10, 3, "x4"),
      (15, 7, None, "x5"),
      (16, None, 4, "x6"),
      (17, 3, 6, None),
      (18, 9, 2, "x8")]),
]

KINDS = {"integer", "float", "currency", "string", "widestring", "date", "datetime", "nullinteger", "nullstring"}


def param_literal(kind, value):
    """The parameter as sqlite3's literal; checks that the value reads as its kind."""
    if kind in ("nullinteger", "nullstring"):
        assert value == "", "a NULL parameter has no value: %r" % value
        return "NULL"
    if kind == "integer":
        return str(int(value))
    if kind in ("float", "currency"):
        x = float(value)
        if kind == "currency":
            assert x * 4 == int(x * 4), "a currency value exact in binary: %r" % value
        return literal(x)
    if kind == "date":
        return "'%s'" % datetime.date.fromisoformat(value).isoformat()
    if kind == "datetime":
        return "'%s'" % datetime.datetime.strptime(value, "%Y-%m-%d %H:%M:%S").isoformat(sep=" ")
    assert re.fullmatch(r"[a-z0-9%_]+", value), "texts of lowercase letters and digits: %r" % value
    return literal(value)


def substitute(text, params):
    """text with its parameters written in: ":name" by name, the n-th "?" as Param<n>."""
    values = {name.lower(): param_literal(kind, value) for name, kind, value in params}
    used = set()

    def named(m):
        used.add(m.group(1).lower())
        return values[m.group(1).lower()]

    out = re.sub(r":([A-Za-z_][A-Za-z0-9_]*)", named, text)
    count = [0]

    def positional(_):
        count[0] += 1
        used.add("param%d" % count[0])
        return values["param%d" % count[0]]

    out = re.sub(r"\?", positional, out)
    assert used == set(values), "parameters given %s, used %s in %s" % (sorted(values), sorted(used), text)
    return out


def read_cases():
    """The cases of cases.txt: (header words, [(statement, [(name, kind, value)])])."""
    cases = []
    for line in (HERE / "cases.txt").read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        if line.startswith("== "):
            header = line[3:].split()
            assert (header[0] == "select" and len(header) == 3 and header[2] in ("ordered", "sorted")) or \
                   (header[0] == "exec" and len(header) == 2), line
            cases.append((header, []))
        elif line.startswith(": "):
            name, kind, value = (line[2:].split(" ", 2) + [""])[:3]
            assert kind in KINDS, line
            cases[-1][1][-1][1].append((name, kind, value))
        else:
            cases[-1][1].append((line, []))
    return cases


def run(schema, lines):
    """sqlite3's output in quote mode over schema; stops at the first error."""
    p = subprocess.run([SQLITE, "-batch", "-bail", ":memory:"], input=schema + "\n.mode quote\n" + "\n".join(lines)
                       + "\n", capture_output=True, text=True)
    if p.returncode or p.stderr:
        sys.exit("sqlite3 failed:\n%s\n%s" % ("\n".join(lines), p.stderr))
    return [[parse_quote_value(v) for v in split_quoted(line)] for line in p.stdout.splitlines()]


def split_quoted(line):
    """The values of one line of quote mode (texts hold no comma here, but split with care anyway)."""
    return re.findall(r"'(?:[^']|'')*'|[^,]+", line)


def row_text(values):
    return " | ".join(canonical(v) for v in values)


def select_case(schema, name, order, statement, params):
    sql = substitute(statement, params)
    rows = [row_text(r) for r in run(schema, [sql + ";"])]
    if order == "ordered":
        reverse = [row_text(r) for r in run(schema, ["PRAGMA reverse_unordered_selects = ON;", sql + ";"])]
        if reverse != rows:
            sys.exit("case %s: the ORDER BY leaves the order open" % name)
    else:
        rows.sort()
    return sql, rows


def exec_case(schema, statements):
    lines = []
    sqls = []
    for i, (statement, params) in enumerate(statements):
        sql = substitute(statement, params)
        assert not sql.lower().startswith("select"), sql
        sqls.append(sql)
        lines += [sql + ";", "SELECT 'changes', %d, changes();" % i]
    for table, columns, _ in TABLES:
        lines.append("SELECT '%s', %s FROM %s ORDER BY %s;" % (table, ", ".join(c for c, _ in columns), table,
                                                               columns[0][0]))
    changes = [None] * len(statements)
    rows = []
    for values in run(schema, lines):
        if values[0] == "changes":
            changes[values[1]] = values[2]
        else:
            rows.append("%s: %s" % (values[0], row_text(values[1:])))
    return sqls, changes, rows


def main():
    version = sqlite_version()
    if version != SQLITE_VERSION:
        sys.exit("sqlite3 %s, expected %s" % (version, SQLITE_VERSION))
    lines = []
    for name, columns, rows in TABLES:
        lines += table_sql(name, columns, rows)
    schema = "\n".join(lines)
    (HERE / "tables.sql").write_text("-- made by make_query.py; see ../README.md\n" + schema + "\n")
    # the tables as written must read back as given (dates and currencies included)
    for name, columns, rows in TABLES:
        back = run(schema, ["SELECT * FROM %s ORDER BY %s;" % (name, columns[0][0])])
        assert [row_text(r) for r in back] == [row_text(r) for r in sorted(rows)], name

    out = ["# sqlite3 %s over tables.sql; made by make_query.py from cases.txt, see ../README.md" % version]
    for header, statements in read_cases():
        out.append("== " + " ".join(header))
        if header[0] == "select":
            assert len(statements) == 1, header
            statement, params = statements[0]
            sql, rows = select_case(schema, header[1], header[2], statement, params)
            out.append("> " + statement)
            out += [": %s %s %s" % p if p[2] else ": %s %s" % p[:2] for p in params]
            out.append("-- " + sql)
            out += ["= " + r for r in rows]
        else:
            sqls, changes, rows = exec_case(schema, statements)
            for (statement, params), sql, n in zip(statements, sqls, changes):
                out.append("> " + statement)
                out += [": %s %s %s" % p if p[2] else ": %s %s" % p[:2] for p in params]
                out.append("-- " + sql)
                out.append("= %d" % n)
            out += rows
    (HERE / "expected.txt").write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
