#!/usr/bin/env python3
"""Writes the DML fixture: tables.sql (three small tables written out below) and expected.txt, what the sqlite3
command line answers to each script of scripts.txt over those tables: changes() after each statement and the
whole content of every table, by id, after the script.

Every script is run twice, without and with an index on t.a; the script stops when the two disagree, so the
file holds one answer that the engine must give with either access path (the test runs the cases marked
"index" both ways).

Usage: cd tests/data/sql/dml && python3 make_dml.py      (standard library only; run by hand, committed)
"""

import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from sqlfixture import SQLITE, canonical, parse_quote_value, run_sqlite, sqlite_version, table_sql  # noqa: E402

HERE = Path(__file__).resolve().parent

# t's rows are written out of key order, so that its stored order, its key order and the order of a's values
# all differ; a repeats (6 twice) and holds a NULL, as do b and s. u's x meets some of t's a (7 twice, 3, 6).
# w starts empty: the target of INSERT ... SELECT from other tables.
TABLES = [
    ("t", [("id", "INTEGER PRIMARY KEY"), ("a", "INTEGER"), ("b", "INTEGER"), ("s", "VARCHAR(8)")],
     [(5, 9, 50, "gh"),
      (2, 7, 20, "cd"),
      (8, 12, 80, "mn"),
      (1, 3, 10, "ab"),
      (7, 6, 70, "kl"),
      (3, None, 30, "ef"),
      (6, 1, 60, "ij"),
      (4, 6, None, None)]),
    ("u", [("id", "INTEGER PRIMARY KEY"), ("x", "INTEGER"), ("y", "VARCHAR(8)")],
     [(11, 7, "p1"),
      (12, 3, "p2"),
      (13, 6, "p3"),
      (14, None, "p4"),
      (15, 20, None),
      (16, 7, "p6")]),
    ("w", [("id", "INTEGER PRIMARY KEY"), ("n", "INTEGER"), ("y", "VARCHAR(8)")], []),
]
NAMES = [name for name, _, _ in TABLES]
INDEX = "CREATE INDEX ia ON t (a);"


def read_scripts():
    """The cases of scripts.txt: (header, [(engine text, sqlite text, must fail)]); the header is the name and
    the word "index" when the case is also run with the index on t.a."""
    cases = []
    for line in (HERE / "scripts.txt").read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        if line.startswith("== "):
            header = line[3:].split()
            assert len(header) == 1 or header[1:] == ["index"], line
            cases.append((" ".join(header), []))
        elif line.startswith("  sqlite: "):
            text, _, fails = cases[-1][1][-1]
            cases[-1][1][-1] = (text, line[len("  sqlite: "):].strip(), fails)
        else:
            fails = line.startswith("! ")
            text = line[2:] if fails else line
            cases[-1][1].append((text, text, fails))
    return cases


def run_case(schema, statements, index):
    """changes() after each statement (None for one that failed, as it must) and every table's rows by id."""
    lines = [schema] + ([INDEX] if index else []) + [".mode quote"]
    fail_lines = set()
    for i, (_, sql, fails) in enumerate(statements):
        lines.append(sql + ";")
        if fails:
            fail_lines.add(len("\n".join(lines).splitlines()))
        lines.append("SELECT 'changes', %d, changes();" % i)
    for name, columns, _ in TABLES:
        lines.append("SELECT '%s', %s FROM %s ORDER BY id;" % (name, ", ".join(c for c, _ in columns), name))
    # no -bail: a statement marked to fail must fail, and the script goes on after it
    p = subprocess.run([SQLITE, "-batch", ":memory:"], input="\n".join(lines) + "\n", capture_output=True,
                       text=True)
    failed = {int(n) for n in re.findall(r"near line (\d+)", p.stderr)}
    if failed != fail_lines or len(p.stderr.splitlines()) != len(fail_lines):
        sys.exit("statements failed at lines %s, expected %s:\n%s" % (sorted(failed), sorted(fail_lines), p.stderr))
    changes = [None] * len(statements)
    rows = []
    for line in p.stdout.splitlines():
        values = [parse_quote_value(v) for v in line.split(",")]
        if values[0] == "changes":
            changes[values[1]] = values[2]
        else:
            rows.append((values[0], values[1:]))
    for i, (_, _, fails) in enumerate(statements):
        if fails:
            changes[i] = None
    return changes, rows


def main():
    version = sqlite_version()
    lines = []
    for name, columns, rows in TABLES:
        lines += table_sql(name, columns, rows)
    schema = "\n".join(lines)
    (HERE / "tables.sql").write_text("-- made by make_dml.py; see ../README.md\n" + schema + "\n")
    # the tables as written must read back as given
    check = run_sqlite(schema + "\n.mode quote\n" + "".join("SELECT * FROM %s ORDER BY id;\n" % n for n in NAMES))
    assert len(check.splitlines()) == sum(len(r) for _, _, r in TABLES)

    out = ["# sqlite3 %s over tables.sql; made by make_dml.py from scripts.txt, see ../README.md" % version]
    for name, statements in read_scripts():
        answer = run_case(schema, statements, False)
        if run_case(schema, statements, True) != answer:
            sys.exit("case %s: the index on t.a changes sqlite3's answer" % name)
        changes, rows = answer
        out.append("== " + name)
        for (text, _, fails), n in zip(statements, changes):
            out.append(("! " if fails else "> ") + text)
            if not fails:
                out.append("= %d" % n)
        for table, values in rows:
            out.append("%s: %s" % (table, " | ".join(canonical(v) for v in values)))
    (HERE / "expected.txt").write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
