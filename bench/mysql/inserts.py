# 20,000 single-row inserts on one connection.
from common import connect

cur = connect().cursor()
for i in range(20000):
    cur.execute("INSERT INTO bench_log (n, name) VALUES (%s, %s)", (i, "row"))
print("done")
