# One 100,000-row insert, sent as multi-row INSERTs of 1000 rows.
from common import connect

cur = connect().cursor()
rows = [(i, "row") for i in range(100000)]
for start in range(0, len(rows), 1000):
    cur.executemany("INSERT INTO bench_log (n, name) VALUES (%s, %s)", rows[start:start + 1000])
print(len(rows))
