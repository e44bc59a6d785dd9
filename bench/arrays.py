# Array push, index and sum.
def run():
    a = []
    for i in range(1000000):
        a.append(i)
    s = 0
    for i in range(1000000):
        s = s + a[i]
    return s
print(run())
