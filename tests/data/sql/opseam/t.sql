-- Rows for the expression engine's operator seam: t (id, a, b, c) with groups of c, and u (id, c).
CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b DOUBLE, c VARCHAR(4));
INSERT INTO t VALUES (1, 1, 10.0, 'p'), (2, 2, 20.0, 'p'), (3, 3, 30.0, 'p'), (4, 4, 5.0, 'q'), (5, 5, 15.0, 'q'),
  (6, NULL, 40.0, 'r'), (7, 7, NULL, 'r'), (8, 8, 1.0, NULL);
CREATE TABLE u (id INTEGER PRIMARY KEY, c VARCHAR(4));
INSERT INTO u VALUES (1, 'p'), (2, 'q'), (3, 'q'), (4, NULL);
