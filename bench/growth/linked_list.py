N = 20000
# A linked list built by member stores into fresh nodes.
def build(n):
    head = None
    for i in range(n):
        node = {"value": i, "next": None}
        node["next"] = head
        head = node
    return head
count = 0
node = build(N)
while node is not None:
    count += 1
    node = node["next"]
print(count)
