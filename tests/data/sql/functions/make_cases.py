#!/usr/bin/env python3
"""Writes cases.txt: calls of the SQL built-in functions with the type, size and value the engine must give them.

The values come from references outside the engine:
- ROUND with a digit count: Python's decimal module rounding the decimal text of the argument (repr), one
  decimal rounding mode per engine mode; HALFPOS and HALFNEG (ties toward +inf / -inf) are HALF_UP or HALF_DOWN
  by the argument's sign. One-argument ROUND, CEIL, FLOOR and SIGN: decimal and math on exact integers.
- ACOS ASIN ATAN COS SIN EXP LOG POWER SQRT: Python's math module; a ValueError or OverflowError there is the
  engine's 38000 (no finite result).
- Date arithmetic, TODATE, TOSTRING and EXTRACT: Python's datetime (strptime / strftime in the C locale).
- UPPER LOWER SUBSTRING POSITION TRIM LTRIM RTRIM LENGTH COALESCE CASE || and CAST(real AS INTEGER): SQLite
  through the sqlite3 module (upper, lower, substr, instr, trim(x, ' '), length, ...), on text where both
  engines must agree. SQLite's empty text is written NULL: the engine keeps no empty text.
Types and sizes are the engine's contract (written by hand here, or by the rule named beside a group).

Cases the engine gets wrong at the time of writing (ENGINE_FAULTS) go to faults.txt instead of cases.txt, in the
same form; a disabled test reads them, so that they can move back once the engine is mended.

Usage: python3 make_cases.py   (writes cases.txt next to this script; standard library only)
"""

import datetime
import decimal
import locale
import math
import sqlite3
import sys
from pathlib import Path

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
OUT_OF_RANGE = "!30051"   # an integer result outside its type
NO_FINITE = "!38000"      # a float result without a finite value

ROWS = []   # (text, type, size, value, ulps)

# None at present; each entry is a case's text with the reason beside it.
ENGINE_FAULTS = set()


def add(text, typ, size, value, ulps=0):
    assert "\t" not in text and "\t" not in value, text
    ROWS.append((text, typ, str(size), value, str(ulps)))


def flt(x):
    return "FLOAT " + repr(float(x))


def lit(x):
    """The SQL text of a float argument: its shortest repr, a minus as the unary sign."""
    return repr(float(x))


# ---- ROUND ----------------------------------------------------------------------------------------------------

D = decimal
MODES = {
    "HALFEVEN": lambda x: D.ROUND_HALF_EVEN,
    "HALFPOS": lambda x: D.ROUND_HALF_UP if x >= 0 else D.ROUND_HALF_DOWN,   # ties toward +inf
    "HALFNEG": lambda x: D.ROUND_HALF_DOWN if x >= 0 else D.ROUND_HALF_UP,   # ties toward -inf
    "HALFDOWN": lambda x: D.ROUND_HALF_DOWN,
    "HALFUP": lambda x: D.ROUND_HALF_UP,
    "RNDNEG": lambda x: D.ROUND_FLOOR,
    "RNDPOS": lambda x: D.ROUND_CEILING,
    "RNDDOWN": lambda x: D.ROUND_DOWN,
    "RNDUP": lambda x: D.ROUND_UP,
}

# Per digit count: exact ties in decimal (some inexact in binary: 2.675 is stored below its text, 2.45 above),
# and one value that is no tie.
ROUND_VALUES = {
    -2: [250.0, -350.0, 1234.0],
    -1: [25.0, -35.0, 12.34],
    0: [2.5, -3.5, 0.5, 7.3],
    1: [0.25, -0.35, 2.45, -1.27],
    2: [2.125, 2.675, 1.005, -2.675, 123456.785, 0.014],
    3: [1.0005, -2.0625, 0.1235, 5.4321],
    4: [1.00005, -3.14165, 0.00015, 2.718281],
}


def round_decimal(x, digits, rounding):
    return D.Decimal(repr(x)).quantize(D.Decimal(1).scaleb(-digits), rounding=rounding)


for digits, values in ROUND_VALUES.items():
    for x in values:
        for mode, pick in MODES.items():
            add(f"ROUND({lit(x)}, {digits}, {mode})", "FLOAT", 0, flt(round_decimal(x, digits, pick(x))), 1)
    # Without a mode: ties to even.
    x = values[0]
    add(f"ROUND({lit(x)}, {digits})", "FLOAT", 0, flt(round_decimal(x, digits, D.ROUND_HALF_EVEN)), 1)

# One argument: to a whole INTEGER, ties to even.
for x in [0.5, 1.5, 2.5, -2.5, -0.5, 3.49999, 1000000000.5, 2147483646.5, -2147483648.5, 2147483647.5, -7.5]:
    n = int(round_decimal(x, 0, D.ROUND_HALF_EVEN))
    add(f"ROUND({lit(x)})", "INTEGER", 0, f"INTEGER {n}" if INT32_MIN <= n <= INT32_MAX else OUT_OF_RANGE)

# ---- CEIL FLOOR SIGN ABS SQR ------------------------------------------------------------------------------------

def int_or_range(n):
    return f"INTEGER {n}" if INT32_MIN <= n <= INT32_MAX else OUT_OF_RANGE


for x in [1.2, -1.2, 2.999, -0.5, 2147483646.5, 2147483647.5, -2147483647.5, -2147483648.5]:
    add(f"CEIL({lit(x)})", "INTEGER", 0, int_or_range(math.ceil(x)))
    add(f"FLOOR({lit(x)})", "INTEGER", 0, int_or_range(math.floor(x)))
for x in [-3, 0, 7, -0.25, 2.5]:
    s = (x > 0) - (x < 0)
    add(f"SIGN({x})", "INTEGER", 0, f"INTEGER {s}")
# ABS and SQR keep the argument's type: an integer literal below 2147483647 is an INTEGER.
for x in [-5, 7, -2147483646]:
    add(f"ABS({x})", "INTEGER", 0, int_or_range(abs(x)))
for x in [3, -46340, 46341, 65536]:
    add(f"SQR({x})", "INTEGER", 0, int_or_range(x * x))
for x in [-2.5, 0.125]:
    add(f"ABS({lit(x)})", "FLOAT", 0, flt(abs(x)))
    add(f"SQR({lit(x)})", "FLOAT", 0, flt(x * x))

# ---- ACOS ASIN ATAN COS SIN EXP LOG POWER SQRT -------------------------------------------------------------------

MATH = [
    ("SIN", math.sin, [0.5, -3.0, 100.0]),
    ("COS", math.cos, [2.0, -0.75, 1e6]),
    ("ATAN", math.atan, [1.0, -1e10, 0.2]),
    ("ASIN", math.asin, [0.5, -1.0, 1.5]),
    ("ACOS", math.acos, [-0.25, 1.0, 2.0]),
    ("EXP", math.exp, [1.0, -3.5, 700.0, -1000.0, 1000.0]),
    ("LOG", math.log, [10.0, 0.001, 1e300, 0.0, -2.0]),
    ("SQRT", math.sqrt, [2.0, 1e10, 0.0, -1.0]),
]
for name, fn, args in MATH:
    for x in args:
        try:
            add(f"{name}({lit(x)})", "FLOAT", 0, flt(fn(x)), 4)
        except (ValueError, OverflowError):
            add(f"{name}({lit(x)})", "FLOAT", 0, NO_FINITE)
for x, y in [(2.0, 10.0), (2.0, 0.5), (1.5, -3.0), (-2.0, 3.0), (10.0, -2.0), (0.0, 0.0), (10.0, 400.0),
             (-8.0, 0.5), (0.0, -1.0)]:
    try:
        add(f"POWER({lit(x)}, {lit(y)})", "FLOAT", 0, flt(math.pow(x, y)), 4)
    except (ValueError, OverflowError):
        add(f"POWER({lit(x)}, {lit(y)})", "FLOAT", 0, NO_FINITE)

# ---- dates and times ----------------------------------------------------------------------------------------------

locale.setlocale(locale.LC_TIME, "C")


def show(v):
    """A date, time or date-time value as the test prints the engine's."""
    if isinstance(v, datetime.datetime):
        if v.time() == datetime.time(0):
            return "DATE " + v.date().isoformat()
        return "DATETIME " + v.isoformat(sep=" ")
    if isinstance(v, datetime.date):
        return "DATE " + v.isoformat()
    return "TIME " + v.isoformat()


def date_lit(d):
    return f"DATE '{d.isoformat()}'"


def stamp_lit(t):
    return f"TIMESTAMP '{t.isoformat(sep=' ')}'"


# DATE +/- whole days stays a DATE; TIMESTAMP +/- days (fractions exact in binary) a DATETIME.
for d, n in [("2004-02-28", 1), ("2000-03-01", -1), ("1900-03-01", -1), ("2004-03-15", -366), ("1999-12-31", 1),
             ("0001-01-02", -1), ("9999-12-30", 1), ("1899-12-30", -1), ("2023-01-31", 28)]:
    day = datetime.date.fromisoformat(d)
    text = f"{date_lit(day)} {'+' if n >= 0 else '-'} {abs(n)}"
    add(text, "DATE", 0, show(day + datetime.timedelta(days=n)))
for t, n in [("2004-03-15 23:00:00", 1.0), ("2004-03-15 23:00:00", 0.5), ("2004-02-28 12:00:00", 1.25),
             ("2004-03-01 03:00:00", -0.25), ("2000-01-01 00:00:00", -0.375), ("1899-12-31 06:00:00", -1.5)]:
    stamp = datetime.datetime.fromisoformat(t)
    text = f"{stamp_lit(stamp)} {'+' if n >= 0 else '-'} {abs(n)}"
    add(text, "DATETIME", 0, show(stamp + datetime.timedelta(days=n)))

# TODATE: the format's type; the value a DATE when it has no time of day, a TIME when it has no date.
TODATE = [
    ("10/03/2004", "DD/MM/YYYY", "%d/%m/%Y", "DATE"),
    ("29/02/2000", "DD/MM/YYYY", "%d/%m/%Y", "DATE"),
    ("10/03/2004 13:30", "DD/MM/YYYY HH24:NN", "%d/%m/%Y %H:%M", "DATETIME"),
    ("10/03/2004 00:00", "DD/MM/YYYY HH24:NN", "%d/%m/%Y %H:%M", "DATETIME"),
    ("1999-12-31 23:59:59", "YYYY-MM-DD HH24:NN:SS", "%Y-%m-%d %H:%M:%S", "DATETIME"),
    ("05 September 2023", "DD MONTH YYYY", "%d %B %Y", "DATE"),
    ("05-Jul-1969", "DD-MON-YYYY", "%d-%b-%Y", "DATE"),
    ("13:30", "HH24:NN", "%H:%M", "TIME"),
    ("01:30 PM", "HH:NN AMPM", "%I:%M %p", "TIME"),
    ("12:05 AM", "HH:NN AMPM", "%I:%M %p", "TIME"),
    ("23:59:58", "HH24:NN:SS", "%H:%M:%S", "TIME"),
]
for text, fmt, pyfmt, typ in TODATE:
    v = datetime.datetime.strptime(text, pyfmt)
    add(f"TODATE('{text}', '{fmt}')", typ, 0, show(v.time() if typ == "TIME" else v))

# TOSTRING: a STRING whose size is the format's longest text (numbers at their width, YYYY 4, MONTH 9, DAY 12,
# MON and DDD 3, AMPM 2, literal text as written).
WIDTH = {"YYYY": 4, "MONTH": 9, "DAY": 12, "MON": 3, "DDD": 3, "AMPM": 2}
TOSTRING = [
    ("2004-03-10", "DD.MM.YYYY", "%d.%m.%Y", ["DD", ".", "MM", ".", "YYYY"]),
    ("2004-03-10 13:05:09", "YYYY-MM-DD HH24:NN:SS", "%Y-%m-%d %H:%M:%S",
     ["YYYY", "-", "MM", "-", "DD", " ", "HH24", ":", "NN", ":", "SS"]),
    ("2023-09-05", "DD MONTH YYYY", "%d %B %Y", ["DD", " ", "MONTH", " ", "YYYY"]),
    ("2023-09-06", "DAY", "%A", ["DAY"]),
    ("1969-07-20 20:17:40", "DDD, DD MON YY HH12:NN AMPM", "%a, %d %b %y %I:%M %p",
     ["DDD", ", ", "DD", " ", "MON", " ", "YY", " ", "HH12", ":", "NN", " ", "AMPM"]),
    ("2000-02-29 00:00:00", "HH12:NN AMPM", "%I:%M %p", ["HH12", ":", "NN", " ", "AMPM"]),
]
for value, fmt, pyfmt, items in TOSTRING:
    v = datetime.datetime.fromisoformat(value)
    size = sum(WIDTH.get(i, 2) if i[0].isalpha() else len(i) for i in items)
    operand = date_lit(v.date()) if len(value) == 10 else stamp_lit(v)
    add(f"TOSTRING({operand}, '{fmt}')", "STRING", size, f"STRING '{v.strftime(pyfmt)}'")

# EXTRACT: a WORD.
for value in ["2004-03-15 13:14:15", "1999-12-31 23:59:59", "0001-01-01 00:00:00"]:
    v = datetime.datetime.fromisoformat(value)
    for part, n in [("YEAR", v.year), ("MONTH", v.month), ("DAY", v.day), ("HOUR", v.hour), ("MINUTE", v.minute),
                    ("SECOND", v.second)]:
        add(f"EXTRACT({part} FROM {stamp_lit(v)})", "WORD", 0, f"WORD {n}")
    add(f"EXTRACT(DAY FROM {date_lit(v.date())})", "WORD", 0, f"WORD {v.day}")
    add(f"EXTRACT(MINUTE FROM TIME '{v.time().isoformat()}')", "WORD", 0, f"WORD {v.minute}")

# ---- text functions, COALESCE, CASE, || and CAST against SQLite --------------------------------------------------

# (engine text, SQLite text, type, size): the size of a function of a text is the text's size; SUBSTRING keeps
# the whole string's size; || adds the sizes; CASE and COALESCE take their largest branch.
SQLITE = [
    ("UPPER('abc Def 12')", "upper('abc Def 12')", "STRING", 10),
    ("LOWER('ABC dEF 12')", "lower('ABC dEF 12')", "STRING", 10),
    ("UPPER('hello' || ' ' || 'World')", "upper('hello' || ' ' || 'World')", "STRING", 11),
    ("SUBSTRING('abcdef' FROM 2 FOR 3)", "substr('abcdef', 2, 3)", "STRING", 6),
    ("SUBSTRING('abcdef', 4)", "substr('abcdef', 4)", "STRING", 6),
    ("SUBSTRING('abcdef', 1, 6)", "substr('abcdef', 1, 6)", "STRING", 6),
    ("SUBSTRING('abcdef' FROM 4 FOR 100)", "substr('abcdef', 4, 100)", "STRING", 6),
    ("SUBSTRING('abcdef', 6, 1)", "substr('abcdef', 6, 1)", "STRING", 6),
    ("SUBSTRING('abcdef', 7)", "substr('abcdef', 7)", "STRING", 6),
    ("SUBSTRING('abcdef', 3, 0)", "substr('abcdef', 3, 0)", "STRING", 6),
    ("UPPER(SUBSTRING('hello world' FROM 7 FOR 5))", "upper(substr('hello world', 7, 5))", "STRING", 11),
    ("POSITION('c' IN 'abc')", "instr('abc', 'c')", "INTEGER", 0),
    ("POSITION('b' IN 'abcb')", "instr('abcb', 'b')", "INTEGER", 0),
    ("POS('x', 'abc')", "instr('abc', 'x')", "INTEGER", 0),
    ("POSITION('cd' IN 'abcdcd')", "instr('abcdcd', 'cd')", "INTEGER", 0),
    ("POSITION('abcd' IN 'abc')", "instr('abc', 'abcd')", "INTEGER", 0),
    ("POSITION('B' IN 'abc')", "instr('abc', 'B')", "INTEGER", 0),
    ("TRIM('  a b  ')", "trim('  a b  ', ' ')", "STRING", 7),
    ("LTRIM('  a b  ')", "ltrim('  a b  ', ' ')", "STRING", 7),
    ("RTRIM('  a b  ')", "rtrim('  a b  ', ' ')", "STRING", 7),
    ("TRIM('   ')", "trim('   ', ' ')", "STRING", 3),
    ("LENGTH('abcdef')", "length('abcdef')", "INTEGER", 0),
    ("LENGTH(TRIM('  ab  '))", "length(trim('  ab  ', ' '))", "INTEGER", 0),
    ("LENGTH('abc' || 'de')", "length('abc' || 'de')", "INTEGER", 0),
    ("'ab' || 'cd' || 'e'", "'ab' || 'cd' || 'e'", "STRING", 5),
    ("'ab' + 'cd'", "'ab' || 'cd'", "STRING", 4),
    ("COALESCE(NULL, 'ab', 'xyz')", "coalesce(NULL, 'ab', 'xyz')", "STRING", 3),
    ("COALESCE(NULL, NULL, 3)", "coalesce(NULL, NULL, 3)", "INTEGER", 0),
    ("COALESCE('a', NULL)", "coalesce('a', NULL)", "STRING", 1),
    ("COALESCE(NULL, NULL)", "coalesce(NULL, NULL)", "INTEGER", 0),
    ("CASE 2 WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'many' END",
     "CASE 2 WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'many' END", "STRING", 4),
    ("CASE 5 WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'many' END",
     "CASE 5 WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'many' END", "STRING", 4),
    ("CASE 5 WHEN 1 THEN 'one' END", "CASE 5 WHEN 1 THEN 'one' END", "STRING", 3),
    ("CASE WHEN 1 > 2 THEN 'a' WHEN 3 > 2 THEN 'bc' END", "CASE WHEN 1 > 2 THEN 'a' WHEN 3 > 2 THEN 'bc' END",
     "STRING", 2),
    ("CASE WHEN 3 > 2 THEN 10 ELSE 20 END", "CASE WHEN 3 > 2 THEN 10 ELSE 20 END", "INTEGER", 0),
    ("CASE WHEN 3 < 2 THEN 10 ELSE 20 END", "CASE WHEN 3 < 2 THEN 10 ELSE 20 END", "INTEGER", 0),
]
for x in [1.5, -1.7, 2.999, 123456.9, -0.5, 2147483647.0]:
    SQLITE.append((f"CAST({lit(x)} AS INTEGER)", f"CAST({lit(x)} AS INTEGER)", "INTEGER", 0))

db = sqlite3.connect(":memory:")
for text, sql, typ, size in SQLITE:
    v = db.execute("SELECT " + sql).fetchone()[0]
    if v is None or v == "":
        value = "NULL"
    elif isinstance(v, str):
        value = f"STRING '{v}'"
    elif isinstance(v, int):
        value = int_or_range(v) if typ == "INTEGER" else f"{typ} {v}"
    else:
        value = flt(v)
    add(text, typ, size, value)

# ---- the file ----------------------------------------------------------------------------------------------------

assert ENGINE_FAULTS <= {row[0] for row in ROWS}
for name, rows in [("cases.txt", [r for r in ROWS if r[0] not in ENGINE_FAULTS]),
                   ("faults.txt", [r for r in ROWS if r[0] in ENGINE_FAULTS])]:
    out = Path(__file__).with_name(name)
    if not rows:
        out.unlink(missing_ok=True)
        continue
    with out.open("w", encoding="ascii", newline="\n") as f:
        f.write("# Built-in function cases; made by make_cases.py (see README.md). Do not edit by hand.\n")
        f.write(f"# Python {'.'.join(map(str, sys.version_info[:3]))}, SQLite {sqlite3.sqlite_version}\n")
        f.write("# text\ttype\tsize\tvalue\tulps\n")
        for row in rows:
            f.write("\t".join(row) + "\n")
    print(f"{len(rows)} cases written to {out}")
