# Float arithmetic in a loop: a spring stepped in small time steps, and the
# sum of the squares of its positions.
import math


def run(n):
    x = 1.0
    v = 0.0
    dt = 0.001
    s = 0.0
    for i in range(n):
        v = v - x * dt
        x = x + v * dt
        s = s + x * x / 2.0
    return math.floor(s * 1000.0)


print(run(3000000))
