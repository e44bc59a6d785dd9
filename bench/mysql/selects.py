# 20,000 primary-key selects on one connection.
from common import connect

cur = connect().cursor()
total = 0
for i in range(20000):
    cur.execute("SELECT id, name FROM bench_items WHERE id = %s", (i % 1000 + 1,))
    total += cur.fetchone()[0]
print(total)
