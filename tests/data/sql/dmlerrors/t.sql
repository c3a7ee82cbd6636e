-- t: the table the statements change. u: rows for INSERT ... SELECT (no key, so its stored order is the
-- order written here); its id 3 repeats a key of t and its last text is one character too long for t.s.
CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s VARCHAR(4));
INSERT INTO t VALUES (1, 10, 'ab'), (2, 20, 'cd'), (3, 30, 'efgh'), (13, 40, NULL);
CREATE TABLE u (id INTEGER, a INTEGER, s VARCHAR(5));
INSERT INTO u VALUES (5, 1, 'p'), (6, 2, 'q'), (3, 3, 'r'), (8, 4, 's'), (9, 5, 'abcde');
