N = 20000
# A linked list of class instances built at the top level: each node is made
# first, then linked by field stores.
class Node:
    def __init__(self):
        self.value = 0
        self.next = None
head = None
for i in range(N):
    node = Node()
    node.value = i
    node.next = head
    head = node
count = 0
node = head
while node is not None:
    count += 1
    node = node.next
print(count)
