# Instance creation: a three-field class made a million times.
class Vec:
    def __init__(self):
        self.x = 0
        self.y = 0
        self.z = 0
    def len2(self):
        return self.x * self.x + self.y * self.y + self.z * self.z
def run():
    total = 0
    for i in range(1000000):
        v = Vec()
        v.x = i
        total = total + v.x
    return total
print(run())
