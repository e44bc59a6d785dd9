N = 5000
# A script whose every line renders a template tag of its own: each tag is
# compiled with its place in the file.
lines = ["total = 0"]
for i in range(N):
    lines.append("total += int(f'{" + str(i) + " + 1}')")
exec("\n".join(lines))
print(total)
