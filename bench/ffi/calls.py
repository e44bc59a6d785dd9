# One million calls of a two-argument integer function through ctypes.
import ctypes
import ctypes.util
import os

lib = ctypes.CDLL(os.path.join(os.environ["QV_BENCH_LIB_DIR"], "libqv_bench_add.so"))
add = lib.bench_add
add.argtypes = (ctypes.c_int32, ctypes.c_int32)
add.restype = ctypes.c_int32
total = 0
for _ in range(1000000):
    total = add(total, 1)
print(total)
