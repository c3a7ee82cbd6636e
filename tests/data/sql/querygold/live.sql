-- Rows for the live-or-copy and INTO tests: t (id, a, b, c) with b unique and in another order than id,
-- u (id, a, e) joined with t on a.
CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c VARCHAR(8));
INSERT INTO t VALUES (1, 1, 30, 'x'), (2, 2, 10, 'y'), (3, 1, 20, 'z'), (4, 3, 40, 'w');
CREATE TABLE u (id INTEGER PRIMARY KEY, a INTEGER, e VARCHAR(8));
INSERT INTO u VALUES (1, 1, 'p'), (2, 3, 'q'), (3, 5, 'r');
