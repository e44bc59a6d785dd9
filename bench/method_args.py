# Method calls with expression arguments on class instances.
class Counter:
    def __init__(self):
        self.n = 0
    def add(self, k):
        self.n = self.n + k
        return self.n
def run():
    c = Counter()
    for i in range(1000000):
        c.add(i % 3 + 1)
    return c.n
print(run())
