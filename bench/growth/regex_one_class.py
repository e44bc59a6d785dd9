N = 10000
# One bracket class of N items that each open "[:" without closing it.
import re
import warnings
warnings.simplefilter("ignore")
r = re.compile("[" + "[:a" * N + "]+")
print(str(bool(r.search(":a[" * N))).lower())
