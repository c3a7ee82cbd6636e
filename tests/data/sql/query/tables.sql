-- made by make_query.py; see ../README.md
CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER, f FLOAT, c CURRENCY, s VARCHAR(8), w WIDEVARCHAR(8), d DATE, ts TIMESTAMP);
INSERT INTO p VALUES (4, 3, 2.5, 12.5, 'ab', 'wa', '2024-03-05', '2024-03-05 10:30:00'), (1, 7, -1.25, 3.25, 'cd', 'wb', '2023-12-31', '2023-12-31 23:59:59'), (9, 3, 0.75, 100.75, 'ef', 'wc', '2024-02-29', '2024-02-29 00:00:00'), (2, NULL, 4.0, NULL, 'gh', NULL, '2024-03-06', NULL), (7, 5, NULL, 7.0, NULL, 'we', NULL, '2024-03-05 08:00:00'), (3, 7, 10.5, 0.5, 'ij', 'wf', '2024-01-15', '2024-01-15 12:00:00'), (8, -2, 2.5, -4.75, 'kl', 'wg', '2024-03-05', '2024-03-06 00:00:01'), (5, 5, 3.0, 12.5, 'mn', 'wh', '2022-07-01', '2022-07-01 06:15:00');
INSERT INTO p VALUES (6, 3, -0.5, 12.0, 'ab', 'wa', '2024-03-07', '2024-03-07 18:45:30');
CREATE TABLE q (qid INTEGER PRIMARY KEY, pid INTEGER, qty INTEGER, note VARCHAR(8));
INSERT INTO q VALUES (13, 4, 1, 'x3'), (11, 4, 2, 'x1'), (12, 1, 5, 'x2'), (14, 10, 3, 'x4'), (15, 7, NULL, 'x5'), (16, NULL, 4, 'x6'), (17, 3, 6, NULL), (18, 9, 2, 'x8');
