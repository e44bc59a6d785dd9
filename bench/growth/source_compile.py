N = 100000
# Source text compiled at run time: an array literal of N numbers, then a
# script of N short statements.
a = eval("[" + ",".join(str(i) for i in range(N)) + "]")
scope = {}
exec("x = 0\n" + "\n".join("x = x + " + str(i) for i in range(N)), scope)
print(len(a))
print(scope["x"])
