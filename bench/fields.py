# Object field get and set.
def run():
    o = {"x": 0, "y": 1}
    for i in range(1000000):
        o["x"] = o["x"] + o["y"]
    return o["x"]
print(run())
