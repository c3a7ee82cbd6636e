-- Rows for the error tests of joins, set operations and grouping: a and c share k, s, d, bl (BLOB), y (BYTES),
-- l (LOGICAL) and cu (CURRENCY); only a has m (MEMO) and g (GUID). The texts of a.s are no dates but the first.
CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, s VARCHAR(10), d DATE, bl BLOB, m MEMO, y BYTES(4), g GUID, l LOGICAL, cu CURRENCY);
INSERT INTO a VALUES (1, 1, '2024-01-05', '2024-01-05', NULL, 'm1', NULL, NULL, NULL, NULL), (2, 2, 'x2', '2024-01-06', 'b2', 'm2', NULL, NULL, NULL, NULL), (3, 3, 'x3', NULL, 'b3', NULL, NULL, NULL, NULL, NULL);
CREATE TABLE c (id INTEGER PRIMARY KEY, k INTEGER, s VARCHAR(10), d DATE, bl BLOB, y BYTES(4), l LOGICAL, cu CURRENCY);
INSERT INTO c VALUES (1, 1, 'y1', '2024-01-05', NULL, NULL, NULL, NULL), (2, 2, 'y2', '2024-01-06', 'b2', NULL, NULL, NULL), (3, 4, 'y4', '2024-01-07', 'b4', NULL, NULL, NULL);
