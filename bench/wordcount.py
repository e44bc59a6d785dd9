# Counting words in a dict: `get` with a default, then an index write.
def run():
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"]
    counts = {}
    for i in range(1000000):
        w = words[i % 7]
        counts[w] = counts.get(w, 0) + 1
    return counts["alpha"] + counts["eta"] * 10
print(run())
