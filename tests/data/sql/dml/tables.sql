-- made by make_dml.py; see ../README.md
CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s VARCHAR(8));
INSERT INTO t VALUES (5, 9, 50, 'gh'), (2, 7, 20, 'cd'), (8, 12, 80, 'mn'), (1, 3, 10, 'ab'), (7, 6, 70, 'kl'), (3, NULL, 30, 'ef'), (6, 1, 60, 'ij'), (4, 6, NULL, NULL);
CREATE TABLE u (id INTEGER PRIMARY KEY, x INTEGER, y VARCHAR(8));
INSERT INTO u VALUES (11, 7, 'p1'), (12, 3, 'p2'), (13, 6, 'p3'), (14, NULL, 'p4'), (15, 20, NULL), (16, 7, 'p6');
CREATE TABLE w (id INTEGER PRIMARY KEY, n INTEGER, y VARCHAR(8));
