# 100000 tiny tasks on a thread pool, in the same batches as tasks.qv.
import os
from concurrent.futures import ThreadPoolExecutor

total = 0
with ThreadPoolExecutor(max_workers=min(os.cpu_count() or 1, 32)) as pool:
    for batch in range(500):
        started = [pool.submit(lambda x: x + 1, batch * 200 + i) for i in range(200)]
        for f in started:
            total += f.result()
print(total)
