-- made by make_corpus.py (seed 6047, sqlite3 3.40.1); see README.md
CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER, x INTEGER, f FLOAT, s VARCHAR(8));
INSERT INTO a VALUES (49, 6, 3, -737, -65.75, 'zz'), (6, 2, 2, -2387, 47.25, 'm1'), (62, 1, 2, NULL, -87.75, NULL), (1, NULL, 1, -9120, 23.75, 'b7'), (60, 5, 2, -8893, 88.75, 'd0g'), (71, 0, 3, -605, NULL, 'gh'), (19, 6, 3, NULL, -80.5, 'd0g'), (21, 1, 2, 9686, 40.5, 'm1');
INSERT INTO a VALUES (64, 5, NULL, NULL, 28.5, 'd0g'), (44, 0, 3, 8306, -19.5, NULL), (5, 1, 1, 7240, -53.0, 'fox9'), (58, 2, 1, 8764, NULL, 'm1'), (65, 1, 1, -4147, -8.5, 'ab'), (38, 0, 1, 2789, 0.25, NULL), (10, 5, 1, 1520, -94.75, 'zz'), (2, 1, 1, 6420, -3.0, 'zz');
INSERT INTO a VALUES (39, NULL, 2, -1522, NULL, 'ab'), (51, 3, 1, 1457, 99.5, 'zz'), (75, 4, 2, -8957, 65.75, 'fox9'), (63, 6, 2, 6459, -74.0, 'gh'), (24, 4, 3, 1773, NULL, 'b7'), (70, 2, 2, -4077, NULL, 'b7');
CREATE TABLE b (bid INTEGER PRIMARY KEY, k INTEGER, y INTEGER, t VARCHAR(6));
INSERT INTO b VALUES (131, NULL, -70, 'cat'), (186, 8, 69, 'gh'), (138, 1, 8, 'b7'), (127, NULL, 9, 'ab'), (116, NULL, NULL, 'cat'), (120, 6, 89, 'b7'), (176, 5, 4, 'm1'), (136, 2, 7, 'zz');
INSERT INTO b VALUES (175, 8, -31, 'cat'), (128, 7, 16, 'm1'), (119, NULL, 72, 'ab'), (185, 3, NULL, 'b7'), (183, NULL, NULL, 'zz'), (163, 7, 79, NULL), (102, 1, NULL, 'b7'), (182, 8, 27, NULL);
CREATE TABLE c (cid INTEGER PRIMARY KEY, k INTEGER, g INTEGER, z FLOAT, u VARCHAR(6));
INSERT INTO c VALUES (272, 1, 3, -30.0, 'cat'), (282, 5, 3, -22.5, 'e'), (225, 0, 2, 29.75, 'gh'), (212, 5, 2, 5.25, NULL), (202, 3, 2, -18.75, 'fox9'), (230, 0, 4, -7.0, 'zz'), (295, 1, 1, -43.0, 'e'), (292, 1, 2, -41.75, 'fox9');
INSERT INTO c VALUES (255, NULL, 4, -15.25, 'ab'), (238, 1, 2, NULL, 'b7'), (297, 5, NULL, 22.0, 'ab'), (206, 3, NULL, -41.75, 'gh');
CREATE TABLE d (g INTEGER, w VARCHAR(4));
INSERT INTO d VALUES (2, 'ab'), (4, 'd0g'), (1, NULL), (3, 'cat'), (NULL, 'ab'), (1, 'ab'), (3, 'e'), (2, 'd0g');
INSERT INTO d VALUES (1, 'e'), (NULL, 'd0g');
