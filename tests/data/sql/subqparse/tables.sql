-- the tables the sub-query parse tests name; a sub-query is planned while it is parsed, so they must exist
CREATE TABLE t (a INTEGER, c INTEGER, z INTEGER);
INSERT INTO t VALUES (1, 1, 0), (2, 3, 0);
CREATE TABLE u (a INTEGER, b INTEGER);
INSERT INTO u VALUES (1, 2), (2, 5);
CREATE TABLE v (c INTEGER, b INTEGER);
INSERT INTO v VALUES (1, 3), (4, 1);
CREATE TABLE a (x INTEGER);
INSERT INTO a VALUES (1);
CREATE TABLE b (y INTEGER);
INSERT INTO b VALUES (1);
