-- Rows for the plan shape tests. Ids tell the tables apart (a 1-4, b 11-14, c 21-24); x and y repeat so that
-- a key or a condition placed on the wrong operator changes the rows.
CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER, z INTEGER);
INSERT INTO a VALUES (1, 1, 1), (2, 2, 0), (3, 3, 1), (4, NULL, 1);
CREATE TABLE b (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER);
INSERT INTO b VALUES (11, 1, 1), (12, 2, 5), (13, 2, 1), (14, 9, 2);
CREATE TABLE c (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER);
INSERT INTO c VALUES (21, 1, 1), (22, 2, 1), (23, 3, 5), (24, 2, 2);
