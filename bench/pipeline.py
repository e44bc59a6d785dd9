# A map/filter/reduce pipeline with fresh closures each round.
from functools import reduce
def run():
    xs = list(range(100))
    total = 0
    for r in range(20000):
        k = r % 5 + 1
        total = total + reduce(lambda acc, x: acc + x,
                               filter(lambda x: x % 2 == 0,
                                      map(lambda x: x * k, xs)), 0)
    return total
print(run())
