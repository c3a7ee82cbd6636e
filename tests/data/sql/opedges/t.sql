-- Rows for the operator edge tests: t (id, a, b, m) with a memo, n (id, x) with NULLs and duplicates.
CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, m MEMO);
INSERT INTO t VALUES (1, 5, 30, 'x'), (2, 4, 10, NULL), (3, 3, 20, 'y'), (4, 2, 50, 'x'), (5, 1, 40, NULL);
CREATE TABLE n (id INTEGER PRIMARY KEY, x INTEGER);
INSERT INTO n VALUES (1, NULL), (2, 1), (3, NULL), (4, 1);
