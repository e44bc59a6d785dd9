N = 50000
# Source text compiled at run time: a script of N assignments, each a few
# operators deep, all to one variable.
scope = {}
exec("x = 0\n" + "\n".join("x = (x + " + str(i) + " * (x + 3)) % 1000003" for i in range(N)), scope)
print(scope["x"])
