# Closure calls.
def make_adder(step):
    total = 0
    def add():
        nonlocal total
        total = total + step
        return total
    return add
def run():
    add = make_adder(2)
    last = 0
    for i in range(1000000):
        last = add()
    return last
print(run())
