# A flag-array sieve over ranged loops.
def run():
    n = 2000000
    flags = []
    for i in range(0, n + 1):
        flags.append(True)
    count = 0
    for i in range(2, n + 1):
        if flags[i]:
            count = count + 1
            for j in range(i * i, n + 1, i):
                flags[j] = False
    return count
print(run())
