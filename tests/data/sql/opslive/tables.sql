-- Small tables of the base-table, projection and TOP operator tests. The memo table gets its long text
-- from the test itself.
CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b VARCHAR(4), c INTEGER);
INSERT INTO t VALUES (1, 3, 'x', 10), (2, 1, 'y', 20), (3, 3, 'z', 30), (4, 2, 'w', 40), (5, 1, NULL, 50);
CREATE TABLE e (id INTEGER PRIMARY KEY, a INTEGER, b VARCHAR(4));
CREATE TABLE m (id INTEGER PRIMARY KEY, note MEMO, tag VARCHAR(4));
INSERT INTO m VALUES (2, 'short', 'cd'), (3, NULL, 'ef');
