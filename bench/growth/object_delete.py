N = 20000
# An object of N keys, emptied from the front one key at a time.
o = {}
for i in range(N): o["k" + str(i)] = i
for i in range(N - 1): del o["k" + str(i)]
print(len(o))
print('["' + '","'.join(o.keys()) + '"]')
