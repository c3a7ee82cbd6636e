-- made by make_ops.py (seed 58313); see README.md
CREATE TABLE t (id LARGEINT PRIMARY KEY, a INTEGER, b INTEGER, d DOUBLE, s VARCHAR(6));
INSERT INTO t VALUES (63, -4, 2, 2.0, 'ab1'), (114, 2, NULL, NULL, 'm0x'), (95, -1, 6, -2.75, 'q'), (51, 3, 5, 0.1, NULL), (34, 4, 2, 4.25, 'x'), (48, -2, 8, -5.0, NULL), (74, 2, 7, NULL, NULL), (14, -2, 1, -3.5, 'zz9');
INSERT INTO t VALUES (23, -3, 6, 3.5, 'zz9'), (31, NULL, 7, 4.5, 'm0x'), (66, -4, 4, 0.3333333333333333, 'x'), (99, 3, 8, 1.0, NULL), (94, NULL, NULL, -2.5, '9'), (15, NULL, 9, NULL, 'm0x'), (65, NULL, 0, 4.75, 'ab1'), (26, -3, 4, -3.5, 'ab1');
INSERT INTO t VALUES (111, -4, 1, -5.0, NULL), (5, 0, 4, 1e-07, 'x'), (56, -2, 6, -5.0, '7f'), (50, -2, 9, -3.25, 'ab'), (92, -4, 0, 4.75, 'x'), (103, -3, 7, 3.25, 'x'), (116, NULL, 7, -1.25, 'zz9'), (86, -2, 3, -4.0, 'q');
INSERT INTO t VALUES (30, 0, NULL, 6.02e+23, '7f'), (38, NULL, 4, 5.0, 'zz9'), (53, NULL, 7, -3.25, '9'), (96, 1, 8, -1.0, 'q'), (109, 2, 5, 2.5, 'ab1'), (6, 3, NULL, 1.0, 'ab1'), (4, -1, 4, NULL, NULL), (9, -3, 9, -0.0025, 'ab1');
INSERT INTO t VALUES (37, NULL, 1, -2.5, 'q'), (25, -4, 5, -2.0, 'ab1'), (40, NULL, 8, 1.25, '7f'), (12, NULL, 8, -2.25, NULL), (29, 1, 9, 3.5, 'ab1'), (101, 4, 9, 2.0, 'm0x'), (89, -4, NULL, 12345.678, 'm0x'), (47, 2, 4, 2.5, 'x');
INSERT INTO t VALUES (71, 0, 1, 4.75, 'k'), (118, -3, 1, -1.0, 'zz9'), (88, 1, 5, NULL, 'ab'), (82, -2, 4, NULL, 'x'), (70, 4, 7, NULL, '7f'), (36, 2, NULL, 4.25, '7f'), (84, 3, 7, 4.0, 'ab1'), (2, -4, 0, 3.0, 'zz9');
