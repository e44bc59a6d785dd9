N = 200000
# A text built by appends to the variable that holds it.
def build(n):
    s = ""
    for i in range(n):
        s += "x"
    t = ""
    for i in range(n):
        t = t + "yz"
    return len(s) + len(t)
print(build(N))
