N = 100000
# A loop over a text that is not ASCII, by character position.
def walk(n):
    s = "é" * n
    total = 0
    for i in range(len(s)):
        total += ord(s[i]) + len(s[i])
    return total + len(s[n // 2:n // 2 + 3])
print(walk(N))
