# Sorting with a script comparator: 20 rounds over 5,000 numbers.
import functools


def run():
    total = 0
    seed = 7
    for _ in range(20):
        xs = []
        for _ in range(5000):
            seed = (seed * 1103515245 + 12345) % 2147483648
            xs.append(seed % 100000)
        xs.sort(key=functools.cmp_to_key(lambda a, b: a - b))
        total = total + xs[0] + xs[2500] + xs[4999]
    return total


print(run())
