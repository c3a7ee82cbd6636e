-- Rows for the golden cases of SELECT: g holds a text written as '' (id 2), NULLs in every column but id,
-- the largest INTEGER (id 5) and a zero divisor (id 1); c holds texts that differ in letter case only.
CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, n INTEGER, s VARCHAR(8), d DOUBLE);
INSERT INTO g VALUES (1, 1, 0, 'ab', 2.5), (2, 10, 1, '', 3.5), (3, 2, NULL, NULL, -2.5), (4, NULL, 2, 'b', 0.125),
  (5, 2147483647, 3, 'ba', NULL), (6, 5, 4, 'a', 1.5);
CREATE TABLE c (id INTEGER PRIMARY KEY, s VARCHAR(8));
INSERT INTO c VALUES (1, 'a'), (2, 'B'), (3, 'Ab'), (4, NULL);
