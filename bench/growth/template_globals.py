N = 5000
# Template tags rendered while the program has many globals: each tag that
# is not a plain name runs as code of its own over the globals.
for i in range(N):
    exec("g" + str(i) + " = " + str(i))
total = 0
for i in range(N):
    total += int(str(eval("g7 + 1")))
print(total)
