#!/usr/bin/env python3
"""Writes expected.txt: what the sqlite3 command line answers to each definition script of scripts.txt, each
case on an empty database of its own: which statements fail (with sqlite3's message), the rows of every SELECT
in the script, and after the script, for each table the case names, whether it exists, its columns in order
and its rows.

A statement marked "! " must fail and every other must succeed; the script stops otherwise, as it does when a
table exists at the end that the case does not name, or a statement other than a SELECT prints anything.

Usage: cd tests/data/sql/ddlsqlite && python3 make_ddl.py      (standard library only; run by hand, committed)
"""

import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from sqlfixture import SQLITE, canonical, parse_quote_value, sqlite_version  # noqa: E402

HERE = Path(__file__).resolve().parent
MARK = "@@ "


def read_scripts():
    """The cases of scripts.txt: (name, tables, skipped "table.column" names, [(engine text, sqlite text,
    must fail)])."""
    cases = []
    for line in (HERE / "scripts.txt").read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        if line.startswith("== "):
            words = line[3:].split()
            tables = [w for w in words[1:] if "." not in w]
            skipped = [w[:-1] for w in words[1:] if "." in w]
            assert tables and all(w.endswith("~") and w.split(".")[0] in tables for w in words[1:] if "." in w), line
            cases.append((words[0], tables, skipped, []))
        elif line.startswith("  sqlite: "):
            text, _, fails = cases[-1][3][-1]
            cases[-1][3][-1] = (text, line[len("  sqlite: "):].strip(), fails)
        else:
            fails = line.startswith("! ")
            text = line[2:] if fails else line
            cases[-1][3].append((text, text, fails))
    return cases


def sqlite(db, script):
    """sqlite3's stdout and stderr on the database file db given script (no -bail: the script goes on after
    a statement that fails)."""
    p = subprocess.run([SQLITE, "-batch", db], input=script, capture_output=True, text=True)
    return p.stdout, p.stderr


def values(line):
    return [parse_quote_value(v) for v in line.split(",")]


def run_case(db, statements):
    """(sqlite3's message or None, the rows it printed) for each statement."""
    lines = [".mode quote"]
    at_line = {}
    for i, (_, sql, _) in enumerate(statements):
        lines.append(".print %s%d" % (MARK, i))
        lines.append(sql + ";")
        at_line[len(lines)] = i
    out, err = sqlite(db, "\n".join(lines) + "\n")
    messages = [None] * len(statements)
    for line in err.splitlines():
        m = re.match(r"(?:Parse|Runtime) error near line (\d+): (.*?)(?: \(\d+\))?$", line)
        if not m:
            continue  # the lines that point at the error in the statement's text
        i = at_line[int(m.group(1))]
        if messages[i] is not None:
            sys.exit("statement %r failed twice" % statements[i][1])
        messages[i] = m.group(2)
    rows = [[] for _ in statements]
    current = None
    for line in out.splitlines():
        if line.startswith(MARK):
            current = int(line[len(MARK):])
        else:
            rows[current].append(line)
    for (text, sql, fails), message, printed in zip(statements, messages, rows):
        if fails != (message is not None):
            sys.exit("%r: %s" % (sql, message or "succeeded, but is marked to fail"))
        if printed and not text.lower().startswith("select "):
            sys.exit("%r printed %r" % (sql, printed))
    return messages, rows


def dump(db, tables, skipped):
    """The lines of expected.txt for every table of the case: "table <name>: <column>, ..." ("?" before a
    column whose values are left out) or "table <name>: absent", then its rows sorted."""
    out, _ = sqlite(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%';\n")
    present = set(out.split())
    if not present <= set(tables):
        sys.exit("tables %s left that the case does not name" % sorted(present - set(tables)))
    lines = []
    for t in tables:
        if t not in present:
            lines.append("table %s: absent" % t)
            continue
        out, _ = sqlite(db, "SELECT name FROM pragma_table_info('%s') ORDER BY cid;\n" % t)
        columns = out.split()
        shown = [c for c in columns if "%s.%s" % (t, c) not in skipped]
        lines.append("table %s: %s" % (t, ", ".join(c if c in shown else "?" + c for c in columns)))
        out, _ = sqlite(db, ".mode quote\nSELECT %s FROM %s;\n" % (", ".join(shown), t))
        lines += sorted("%s: %s" % (t, " | ".join(canonical(v) for v in values(r))) for r in out.splitlines())
    return lines


def main():
    out = ["# sqlite3 %s; made by make_ddl.py from scripts.txt, see ../README.md" % sqlite_version()]
    for name, tables, skipped, statements in read_scripts():
        with tempfile.TemporaryDirectory() as tmp:
            db = str(Path(tmp) / "case.db")
            messages, rows = run_case(db, statements)
            out.append("== %s %s" % (name, " ".join(tables)))
            for (text, _, _), message, printed in zip(statements, messages, rows):
                if message is None:
                    out.append("> " + text)
                    out += sorted("= " + " | ".join(canonical(v) for v in values(r)) for r in printed)
                else:
                    out.append("! " + text)
                    out.append("? " + message)
            out += dump(db, tables, skipped)
    (HERE / "expected.txt").write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
