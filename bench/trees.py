# Binary trees of two-element lists: build, then count the nodes.
def make(d):
    if d == 0:
        return [None, None]
    return [make(d - 1), make(d - 1)]
def check(t):
    if t[0] is None:
        return 1
    return 1 + check(t[0]) + check(t[1])
def run():
    total = 0
    for _ in range(4):
        total = total + check(make(16))
    return total
print(run())
