#!/usr/bin/env python3
"""Writes cases.txt: integer expressions (V lines) and search conditions (C lines) with the results the sqlite3
command line gives them, for checking the SQL evaluator's precedence and integer semantics.

Only text on which the engine and sqlite3 must agree is written:
- literals 0..999; a sign (+ or -) only at the start of a line or right after "(", followed by a literal or "(";
- operators + - * / and parentheses, "/" dividing integers with truncation toward zero;
- every value met while evaluating (literals, signs, each operator's result, each comparison operand) fits in a
  signed 32-bit integer, where the engine's INTEGER and sqlite3's 64-bit integers give the same answers;
- no divisor is zero, no NULL, no chained comparison ("a < b < c"), NOT only before a comparison or "(".

Each case is evaluated twice: by this script's own parser and evaluator (exact integers, checked as above) and by
one run of /usr/bin/sqlite3. A case on which the two disagree is left out and counted in the header.

Usage: python3 make_cases.py            (writes cases.txt next to this script; standard library only)
"""

import random
import re
import subprocess
import sys
from pathlib import Path

SEED = 20261213
V_COUNT = 400
C_COUNT = 400
SQLITE = "/usr/bin/sqlite3"

INT32_MIN = -2**31
INT32_MAX = 2**31 - 1
MAX_LITERAL = 999
MAX_OPERATORS = 15       # arithmetic operators in one V line, or in one comparison operand of a C line
MAX_NESTING = 6          # parentheses open at once

# Hand-written precedence cases: (kind, text, the value the standard's precedence gives). Each one tells a right
# parse from a likely wrong one, e.g. right-associative subtraction or OR binding tighter than AND.
HAND_CASES = [
    ("V", "10 - 4 - 3", 3),
    ("V", "100 / 10 / 5", 2),
    ("V", "2 + 3 * 4", 14),
    ("V", "2 * 3 + 4", 10),
    ("V", "(2 + 3) * 4", 20),
    ("V", "20 - 10 + 5", 15),
    ("V", "20 - (10 + 5)", 5),
    ("V", "100 / 5 * 2", 40),
    ("V", "3 * 7 / 2", 10),
    ("V", "3 * (7 / 2)", 9),
    ("V", "8 / 3 * 3", 6),
    ("V", "1 - 2 * 3 - 4", -9),
    ("V", "2 * 3 - 4 * 5 / 6", 3),
    ("V", "7 / 2", 3),
    ("V", "-7 / 2", -3),
    ("V", "(0 - 7) / 2", -3),
    ("V", "(-7) / 2", -3),
    ("V", "7 / (-2)", -3),
    ("V", "(-7) / (-2)", 3),
    ("V", "(0 - 9) / 4", -2),
    ("V", "(0 - 1) / 2", 0),
    ("V", "1 / 2 * 999", 0),
    ("V", "0 / 5", 0),
    ("V", "-3 * 5", -15),
    ("V", "-3 + 5", 2),
    ("V", "-(3 + 5)", -8),
    ("V", "-(3 + 4) * 2", -14),
    ("V", "+5 - 2", 3),
    ("V", "1 - (-1)", 2),
    ("V", "2 * (-(1 + 4))", -10),
    ("V", "-(-3)", 3),
    ("V", "((((((1 + 2))))))", 3),
    ("V", "(((((2 * (3 + 4)) - 5) / 3) + 1) * 2)", 8),
    ("V", "999 * 999 * 999 * 2 + 999 * 999 * 153 + 999 * 784 + 280", INT32_MAX),
    ("V", "-999 * 999 * 999 * 2 - 999 * 999 * 153 - 999 * 784 - 281", INT32_MIN),
    ("V", "-(999 * 999 * 999 * 2 + 999 * 999 * 153 + 999 * 784 + 280) - 1", INT32_MIN),
    ("V", "(-999 * 999 * 999 * 2 - 999 * 999 * 153 - 999 * 784 - 281) / 2", -2**30),
    ("V", "(-999 * 999 * 999 * 2 - 999 * 999 * 153 - 999 * 784 - 281) / 7", -306783378),
    ("V", "(999 * 999 * 999 * 2 + 999 * 999 * 153 + 999 * 784 + 280) / 999 / 999", 2151),
    ("C", "1 = 1 OR 1 = 2 AND 2 = 3", 1),
    ("C", "1 = 2 AND 2 = 2 OR 3 = 3", 1),
    ("C", "1 = 2 AND (2 = 2 OR 3 = 3)", 0),
    ("C", "(1 = 1 OR 1 = 2) AND 2 = 3", 0),
    ("C", "NOT 1 = 2 AND 2 = 2", 1),
    ("C", "NOT 1 = 1 AND 1 = 2", 0),
    ("C", "NOT 1 = 1 OR 1 = 1", 1),
    ("C", "NOT (1 = 1 OR 1 = 1)", 0),
    ("C", "NOT (1 < 2 OR 2 > 3)", 0),
    ("C", "NOT (1 < 2) OR 2 < 3", 1),
    ("C", "NOT (1 = 1) AND NOT (2 = 3)", 0),
    ("C", "1 < 2 AND NOT 2 < 1", 1),
    ("C", "1 + 1 = 2", 1),
    ("C", "2 * 3 > 5 AND 7 - 8 < 0", 1),
    ("C", "10 - 4 - 3 = 3", 1),
    ("C", "(1 + 2) * 3 = 9", 1),
    ("C", "NOT (1 + 2) * 3 = 9", 0),
    ("C", "((1 + 2)) = 3", 1),
    ("C", "(1 + 2) = (2 + 1)", 1),
    ("C", "(1 + 2) * 3 = 9 AND (4 < 5 OR 6 < 5)", 1),
    ("C", "-1 < 0", 1),
    ("C", "(-1) < 0", 1),
    ("C", "(-7) / 2 = 0 - 3", 1),
    ("C", "7 / 2 = 3", 1),
    ("C", "1 <> 1", 0),
    ("C", "1 <> 2", 1),
    ("C", "1 <= 1", 1),
    ("C", "2 <= 1", 0),
    ("C", "1 >= 2", 0),
    ("C", "2 >= 2", 1),
    ("C", "3 > 3", 0),
    ("C", "3 < 3", 0),
    ("C", "999 * 999 * 999 * 2 + 999 * 999 * 153 + 999 * 784 + 280 > 0", 1),
    ("C", "-999 * 999 * 999 * 2 - 999 * 999 * 153 - 999 * 784 - 281 < 0", 1),
]


class SyntaxFault(Exception):
    """The text is not in the dialect this file uses (a fault of the generator or of a hand case)."""


class Rejected(Exception):
    """A candidate the generator wrote that is not written: see the subclasses."""


class OutOfDomain(Rejected):
    """A divisor is zero or a value leaves the signed 32-bit range."""


class TooLarge(Rejected):
    """Parentheses nested deeper than MAX_NESTING, or more than MAX_OPERATORS operators in one expression."""


# ---------------------------------------------------------------------------------------------------------------
# Evaluator: parses the text on its own (nothing is taken from the generator) and evaluates it exactly.
#   condition  = and-chain {"OR" and-chain}
#   and-chain  = negation {"AND" negation}
#   negation   = ["NOT"] (comparison | "(" condition ")")
#   comparison = expr ("=" | "<>" | "<" | ">" | "<=" | ">=") expr
#   expr       = term {("+" | "-") term}
#   term       = factor {("*" | "/") factor}
#   factor     = ["+" | "-"] (literal | "(" expr ")")
# A "(" that opens a negation is first read as the start of a comparison's operand ("(1 + 2) * 3 = 9"), then, when
# that fails, as a parenthesised condition.

TOKEN_RE = re.compile(r"\s*(?:(\d+)|(<>|<=|>=|[-+*/()=<>])|(AND|OR|NOT)\b)")
COMPARISONS = {
    "=": lambda a, b: a == b, "<>": lambda a, b: a != b, "<": lambda a, b: a < b,
    ">": lambda a, b: a > b, "<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b,
}


def tokenize(text):
    tokens, pos = [], 0
    while pos < len(text):
        if text[pos:].strip() == "":
            break
        m = TOKEN_RE.match(text, pos)
        if not m:
            raise SyntaxFault(f"bad character at {pos} in {text!r}")
        tokens.append(m.group(m.lastindex))
        pos = m.end()
    return tokens


class Parser:
    """Builds a tree of tuples: ("lit", n), ("neg", x), ("pos", x), (op, a, b) for + - * / and comparisons,
    ("not", c), ("and", a, b), ("or", a, b)."""

    def __init__(self, text):
        self.tokens = tokenize(text)
        self.pos = 0

    def peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else None

    def take(self, expected=None):
        tok = self.peek()
        if tok is None or (expected is not None and tok != expected):
            raise SyntaxFault(f"expected {expected or 'a token'} at token {self.pos}, found {tok}")
        self.pos += 1
        return tok

    def whole(self, rule):
        tree = rule()
        if self.peek() is not None:
            raise SyntaxFault(f"unexpected {self.peek()} at token {self.pos}")
        return tree

    def chain(self, operand, operators):
        """operand {operator operand}, grouped from the left; a keyword names its node in lower case."""
        tree = operand()
        while self.peek() in operators:
            op = self.take()
            tree = (op.lower(), tree, operand())
        return tree

    def condition(self):
        return self.chain(self.and_chain, ("OR",))

    def and_chain(self):
        return self.chain(self.negation, ("AND",))

    def negation(self):
        if self.peek() == "NOT":
            self.take()
            if self.peek() == "NOT":
                raise SyntaxFault("NOT NOT")
            return ("not", self.comparison_or_group())
        return self.comparison_or_group()

    def comparison_or_group(self):
        start = self.pos
        try:
            return self.comparison()
        except SyntaxFault:
            if self.tokens[start:start + 1] != ["("]:
                raise
            self.pos = start
        self.take("(")
        tree = self.condition()
        self.take(")")
        return tree

    def comparison(self):
        left = self.expr()
        op = self.take()
        if op not in COMPARISONS:
            raise SyntaxFault(f"expected a comparison, found {op}")
        right = self.expr()
        if self.peek() in COMPARISONS:
            raise SyntaxFault("chained comparison")
        return (op, left, right)

    def expr(self):
        return self.chain(self.term, ("+", "-"))

    def term(self):
        return self.chain(self.factor, ("*", "/"))

    def factor(self):
        tok = self.take()
        if tok in ("-", "+"):
            if self.peek() in ("-", "+"):
                raise SyntaxFault("two signs in a row")
            return ("neg" if tok == "-" else "pos", self.factor())
        if tok == "(":
            tree = self.expr()
            self.take(")")
            return tree
        if tok.isdigit():
            return ("lit", int(tok))
        raise SyntaxFault(f"unexpected {tok} in an expression")


def int32(value):
    if not INT32_MIN <= value <= INT32_MAX:
        raise OutOfDomain(f"{value} leaves the 32-bit range")
    return value


def trunc_div(a, b):
    """Integer quotient rounded toward zero, exact for any size of int."""
    if b == 0:
        raise OutOfDomain("division by zero")
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def evaluate(tree):
    kind = tree[0]
    if kind == "lit":
        return int32(tree[1])
    if kind == "neg":
        return int32(-evaluate(tree[1]))
    if kind == "pos":
        return evaluate(tree[1])
    if kind == "not":
        return 1 - evaluate(tree[1])
    if kind in ("and", "or"):
        # Both sides always: the engine may evaluate the operands of AND in another order, so no branch
        # that a short circuit would skip may hold a zero divisor either.
        a, b = evaluate(tree[1]), evaluate(tree[2])
        return int(a == 1 and b == 1) if kind == "and" else int(a == 1 or b == 1)
    a, b = evaluate(tree[1]), evaluate(tree[2])
    if kind in COMPARISONS:
        return int(COMPARISONS[kind](a, b))
    if kind == "+":
        return int32(a + b)
    if kind == "-":
        return int32(a - b)
    if kind == "*":
        return int32(a * b)
    return int32(trunc_div(a, b))


def check_text(text):
    """Raises SyntaxFault when the text breaks a rule of the dialect both engines must share."""
    if "\t" in text or "\n" in text:
        raise SyntaxFault("tab or line break")
    tokens = tokenize(text)
    depth = 0
    for i, tok in enumerate(tokens):
        prev = tokens[i - 1] if i > 0 else None
        nxt = tokens[i + 1] if i + 1 < len(tokens) else None
        if tok.isdigit() and int(tok) > MAX_LITERAL:
            raise SyntaxFault(f"literal {tok} above {MAX_LITERAL}")
        if tok in ("-", "+") and not (prev == ")" or (prev or "").isdigit()):
            # a sign, not a binary operator
            if prev not in (None, "("):
                raise SyntaxFault(f"sign at token {i} after {prev}")
            if not (nxt == "(" or (nxt or "").isdigit()):
                raise SyntaxFault(f"sign at token {i} not before a literal or '('")
        if tok == "(":
            depth += 1
            if depth > MAX_NESTING:
                raise TooLarge("parentheses nested too deep")
        elif tok == ")":
            depth -= 1


def value_of(kind, text):
    """The case's expected value by this script's evaluator; raises Rejected or SyntaxFault."""
    check_text(text)
    if max(operator_counts(text)) > MAX_OPERATORS:
        raise TooLarge("too many operators")
    parser = Parser(text)
    return evaluate(parser.whole(parser.condition if kind == "C" else parser.expr))


# ---------------------------------------------------------------------------------------------------------------
# Generator: writes text straight from the grammar; value_of() decides whether a candidate is kept.

class Generator:
    def __init__(self, rng):
        self.rng = rng
        self.nesting = 0.4       # how often an expression hands most of its operators to one parenthesised operand

    def literal(self, divisor=False, big=False):
        r = self.rng.random()
        if divisor:
            return str(self.rng.randint(1, 12) if r < 0.7 else self.rng.randint(13, MAX_LITERAL))
        if big and r < 0.8:
            return str(self.rng.randint(100, MAX_LITERAL))
        if r < 0.45:
            return str(self.rng.randint(0, 12))
        if r < 0.8:
            return str(self.rng.randint(13, 99))
        return str(self.rng.randint(100, MAX_LITERAL))

    def operator(self, big):
        if big:
            return self.rng.choice("****+-/")
        return self.rng.choice("+-*/")

    def split(self, total, parts):
        """total distributed over parts non-negative shares."""
        shares = [0] * parts
        for _ in range(total):
            shares[self.rng.randrange(parts)] += 1
        return shares

    def expr(self, ops, depth, signed, big=False):
        """An expression with ops binary operators and at most depth nested parentheses. signed: it opens a line or
        follows "(", so its first factor may carry a sign."""
        if depth == 0 or ops == 0:
            top, shares = ops, [0] * (ops + 1)
        elif ops >= 2 and self.rng.random() < self.nesting:
            # one operand takes nearly all the operators: deep nesting rather than a long flat chain
            top = self.rng.randint(1, min(2, ops - 1))
            shares = [0] * (top + 1)
            shares[self.rng.randrange(top + 1)] = ops - top
        else:
            top = self.rng.randint(1, ops)
            shares = self.split(ops - top, top + 1)
        operators = [self.operator(big) for _ in range(top)]
        text = self.factor(shares[0], depth, False, big)
        if signed and self.rng.random() < 0.2:
            text = ("+" if self.rng.random() < 0.1 else "-") + text
        for op, share in zip(operators, shares[1:]):
            text += f" {op} " + self.factor(share, depth, op == "/", big)
        return text

    def factor(self, ops, depth, divisor, big):
        if depth > 0 and (ops > 0 or self.rng.random() < 0.12):
            return "(" + self.expr(ops, depth - 1, True, big) + ")"
        return self.literal(divisor, big)

    def spell(self, n):
        """An expression worth n that does not open with a sign; any n in the 32-bit range."""
        if n < 0:
            return f"0 - ({self.spell(-n - 1)}) - 1" if n == INT32_MIN else f"0 - ({self.spell(-n)})"
        if n <= MAX_LITERAL:
            return str(n)
        q, r = divmod(n, MAX_LITERAL)
        high = self.spell(q)
        if q > MAX_LITERAL:
            high = f"({high})"
        return f"{high} * {MAX_LITERAL} + {r}"

    def comparison(self, depth, signed):
        op = self.rng.choice(list(COMPARISONS))
        left = self.expr(self.rng.randint(0, 6), depth, signed, big=self.rng.random() < 0.1)
        if self.rng.random() < 0.5:
            return f"{left} {op} {self.expr(self.rng.randint(0, 6), depth, False)}"
        # Right operand worth the left one, or one off it, so that = <> <= >= meet their boundaries.
        target = value_of("V", left) + self.rng.choice((-1, 0, 0, 1))
        for _ in range(20):
            base = self.expr(self.rng.randint(0, 4), depth, False)
            gap = target - value_of("V", base)
            if gap == 0:
                return f"{left} {op} {base}"
            if abs(gap) <= MAX_LITERAL:
                return f"{left} {op} {base} {'+' if gap > 0 else '-'} {abs(gap)}"
        if self.rng.random() < 0.5:
            return f"{left} {op} {self.spell(int32(target))}"
        return f"{left} {op} {self.expr(self.rng.randint(0, 6), depth, False)}"

    def condition(self, count, depth, signed):
        """count comparisons in an OR/AND chain of negations; a negation holding more than one comparison is
        parenthesised, which takes one level of depth."""
        sizes = [1] * count if depth == 0 else [len(s) for s in self.groups(count)]
        text = ""
        for i, size in enumerate(sizes):
            if i:
                text += self.rng.choice((" AND ", " OR "))
            negated = self.rng.random() < 0.25
            if size == 1 and (depth == 0 or self.rng.random() < 0.85):
                part = self.comparison(depth, signed and i == 0 and not negated)
            else:
                part = "(" + self.condition(size, depth - 1, True) + ")"
            text += ("NOT " if negated else "") + part
        return text

    def groups(self, count):
        """Cuts range(count) into consecutive runs."""
        runs, run = [], [0]
        for i in range(1, count):
            if self.rng.random() < 0.6:
                runs.append(run)
                run = []
            run.append(i)
        return runs + [run]

    def value_case(self):
        self.nesting = 0.4
        if self.rng.random() < 0.1:
            return self.edge_case()
        ops = self.rng.randint(0, MAX_OPERATORS) if self.rng.random() < 0.9 else self.rng.randint(0, 2)
        deep = self.rng.random() < 0.15
        if deep:
            self.nesting = 0.9
        depth = MAX_NESTING if deep else self.rng.randint(0, MAX_NESTING)
        return self.expr(max(ops, 6) if deep else ops, depth, True, big=self.rng.random() < 0.2)

    def edge_case(self):
        """A value of at least 2^30 in magnitude, mostly products of large literals: within one doubling of the
        32-bit limit, where arithmetic checked or wrapped at the wrong width shows."""
        while True:
            text = self.expr(self.rng.randint(3, 8), self.rng.randint(0, 3), True, big=True)
            try:
                if abs(value_of("V", text)) >= 2**30:
                    return text
            except Rejected:
                pass

    def condition_case(self):
        return self.condition(self.rng.randint(1, 5), self.rng.randint(0, 4), True)


def generate(rng, kind, count, seen):
    gen = Generator(rng)
    make = gen.value_case if kind == "V" else gen.condition_case
    cases = []
    while len(cases) < count:
        try:
            text = make()
            value = value_of(kind, text)
        except Rejected:
            continue
        if text in seen:
            continue
        seen.add(text)
        cases.append((kind, text, value))
    return cases


def operator_counts(text):
    """Arithmetic operators of each comparison operand (of the whole text for a V line)."""
    parts = re.split(r"\b(?:AND|OR|NOT)\b|<>|<=|>=|[=<>]", text)
    return [len(re.findall(r"(?<=\S) [-+*/] ", p)) for p in parts]


def run_sqlite(texts):
    """The sqlite3 version and the text sqlite3 prints for each case, all from one run of the command line."""
    script = "SELECT sqlite_version();\n" + "".join(f"SELECT {t};\n" for t in texts)
    done = subprocess.run([SQLITE, "-bail", ":memory:"], input=script, capture_output=True, text=True, check=True)
    lines = done.stdout.splitlines()
    if done.stderr or len(lines) != len(texts) + 1:
        sys.exit(f"sqlite3 printed {len(lines)} lines for {len(texts) + 1} statements: {done.stderr}")
    return lines[0], lines[1:]


def main():
    for kind, text, intended in HAND_CASES:
        got = value_of(kind, text)
        if got != intended:
            sys.exit(f"hand case {text!r}: evaluator gives {got}, the case says {intended}")

    rng = random.Random(SEED)
    seen = {text for _, text, _ in HAND_CASES}
    cases = HAND_CASES + generate(rng, "V", V_COUNT, seen) + generate(rng, "C", C_COUNT, seen)

    version, answers = run_sqlite([text for _, text, _ in cases])
    kept, dropped = [], []
    for case, answer in zip(cases, answers):
        if answer == str(case[2]):
            kept.append(case)
        else:
            dropped.append(case)
            print(f"left out: {case[1]!r}: evaluator {case[2]}, sqlite3 {answer}", file=sys.stderr)

    out = [
        "# Integer expressions (V) and search conditions (C) with the results of the sqlite3 command line.",
        f"# Generated by make_cases.py, seed {SEED}, sqlite3 {version}; do not edit by hand.",
        "# Line: V or C, TAB, the text, TAB, the expected integer (for C: 1 when the condition holds, else 0).",
        f"# Literals 0..{MAX_LITERAL}, no divisor zero, every intermediate value within a signed 32-bit integer;"
        " '/' truncates toward zero.",
        f"# Cases on which make_cases.py's own evaluator and sqlite3 disagreed, left out: {len(dropped)}",
        f"# The first {len(HAND_CASES)} cases are written by hand to tell right precedence from wrong; the rest"
        " are random.",
    ]
    out += [f"{kind}\t{text}\t{answer}" for kind, text, answer in kept]
    Path(__file__).with_name("cases.txt").write_text("\n".join(out) + "\n")
    counts = {k: sum(1 for c in kept if c[0] == k) for k in "VC"}
    print(f"sqlite3 {version}: {counts['V']} V lines, {counts['C']} C lines, {len(dropped)} left out")


if __name__ == "__main__":
    main()
