-- made by make_joins.py; see README.md
CREATE TABLE a (id INTEGER PRIMARY KEY, ku INTEGER, kd INTEGER, kn INTEGER, kb INTEGER, ks VARCHAR(4), v INTEGER);
INSERT INTO a VALUES (1, 1, 1, NULL, NULL, 'p', 5), (2, 2, 1, 2, 2, 'q', 1), (3, 3, 2, NULL, 3, 'p', 7), (4, 5, 3, 3, NULL, 'r', NULL), (5, 7, 3, 4, 4, 'q', 3), (6, 8, 6, 5, 5, NULL, 9);
CREATE TABLE b (id INTEGER PRIMARY KEY, ku INTEGER, kd INTEGER, kn INTEGER, kb INTEGER, ks VARCHAR(4), kf DOUBLE, w INTEGER);
INSERT INTO b VALUES (11, 2, 1, 2, NULL, 'q', 1.0, 4), (12, 3, 1, 3, 2, 'p', 2.5, 0), (13, 4, 3, 3, NULL, 's', 3.0, 8), (14, 7, 4, 5, 4, 'q', 3.0, 2), (15, 9, 3, 6, 3, 'p', NULL, NULL);
CREATE TABLE c (kd INTEGER, kn INTEGER, z VARCHAR(4));
INSERT INTO c VALUES (1, 2, 'c1'), (1, NULL, 'c2'), (3, 3, 'c3'), (3, 4, 'c4'), (7, 1, 'c5'), (NULL, 5, 'c6');
CREATE TABLE d (di INTEGER PRIMARY KEY, ku INTEGER, y VARCHAR(4));
INSERT INTO d VALUES (21, 2, 'd1'), (22, 2, 'd2'), (23, 3, 'd3'), (24, 7, 'd4'), (25, NULL, 'd5'), (26, 10, 'd6');
CREATE TABLE e (p INTEGER, q VARCHAR(4));
INSERT INTO e VALUES (1, 'e1'), (2, 'e2'), (3, 'e3');
CREATE TABLE f (p INTEGER, q VARCHAR(4));
