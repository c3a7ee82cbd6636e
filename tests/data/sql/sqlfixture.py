"""What the generators of the SQL test data share: the sqlite3 command line they run, how a value and a table
of rows are written into the restricted SQL that both sqlite3 and the tests' table loader read, the canonical
form of a value in the expected dumps (the one tests/sql/SQLTestSupport.h CanonicalValue gives), and how a
value of sqlite3's quote mode is read back. One definition, so that no generator drifts from the form the
tests compare with.
"""

import subprocess

SQLITE = "/usr/bin/sqlite3"


def sqlite_version():
    """The version sqlite3 reports, e.g. "3.40.1"."""
    return subprocess.run([SQLITE, "--version"], capture_output=True, text=True, check=True).stdout.split()[0]


def run_sqlite(script):
    """The output of sqlite3 on an in-memory database given script; stops at the first error."""
    return subprocess.run([SQLITE, "-batch", "-bail", ":memory:"], input=script, capture_output=True, text=True,
                          check=True).stdout


def literal(x):
    """A value as the restricted SQL the loader and sqlite3 both read."""
    if x is None:
        return "NULL"
    if isinstance(x, str):
        return "'" + x + "'"
    if isinstance(x, float):
        return repr(x)  # shortest text that reads back the same
    return str(x)


def canonical(x):
    """A value in the dump's canonical form: NULL, int64 digits, the shortest %g that reads back, 'text'."""
    if x is None:
        return "NULL"
    if isinstance(x, str):
        return "'" + x + "'"
    if isinstance(x, float):
        for digits in range(1, 18):
            t = "%.*g" % (digits, x)
            if float(t) == x:
                return t
        return t
    return str(x)


def parse_quote_value(t):
    """One value of sqlite3's quote mode: NULL, 'text', an integer, or a real (%!.20g, always with '.' or 'e')."""
    if t == "NULL":
        return None
    if t.startswith("'"):
        return t[1:-1].replace("''", "'")
    if any(ch in t for ch in ".eEin"):
        return float(t)
    return int(t)


def table_sql(name, columns, rows):
    """The lines that create table name with columns ((name, type) pairs) and insert rows, eight a statement."""
    lines = ["CREATE TABLE %s (%s);" % (name, ", ".join("%s %s" % c for c in columns))]
    for i in range(0, len(rows), 8):
        lines.append("INSERT INTO %s VALUES " % name
                     + ", ".join("(%s)" % ", ".join(literal(x) for x in r) for r in rows[i:i + 8]) + ";")
    return lines
