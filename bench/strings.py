# String building by concatenation.
def build():
    s = ""
    for i in range(40000):
        s = s + "x"
    return s
print(len(build()))
