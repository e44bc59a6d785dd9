N = 20000
# Distinct multiples of one large number, each given twice.
xs = []
for i in range(N): xs.append(i * 351061)
for i in range(N): xs.append(i * 351061)
u = list(dict.fromkeys(xs))
print(len(u))
print(u[len(u) - 1])
