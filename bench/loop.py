# A counting loop to 10^7 inside a function.
def count():
    total = 0
    i = 0
    while i < 10000000:
        total = total + i
        i = i + 1
    return total
print(count())
