// Stores into containers: the ones that would close a cycle are refused
// whatever holds the target, and the ones that cannot are allowed, whether
// the walk or the frame's own references decide them.
#include <gtest/gtest.h>

#include <string>

#include "compile_support.h"
#include "lang/value_graph.h"
#include "vm/vm.h"

namespace qv {
namespace {

constexpr const char* kNodeClass = "class Node { pub v: 0  pub next: null }\n";

bool store_refused(const std::string& body) {
    Vm vm;
    Ref<Chunk> chunk = compile_test_source(std::string(kNodeClass) + body);
    auto r = vm.run_chunk(*chunk);
    if (r.ok()) return false;
    EXPECT_NE(r.error().message.find("circular reference"), std::string::npos) << r.error().message;
    return true;
}

TEST(StoreCycles, RefusedWhateverHoldsTheTarget) {
    const char* cases[] = {
        // The target itself, directly or in a fresh array.
        "let t = {}\nt.me = t",
        "fn f() { let t = {}; t.me = [t] }\nf()",
        // Held by a container that the stored value reaches.
        "fn f() { let t = {}; let box = [t]; t.back = box }\nf()",
        "let t = {}\nlet box = [t]\nt.back = box",
        // Reached through a closure that captures the target's variable.
        "fn f() { let t = {}; let g = fn() { return t }; t.g = [g] }\nf()",
        // The caller holds the target too.
        "fn link(a, b) { a.next = b }\nfn f() { let x = {}; let y = {next: x}; link(x, y) }\nf()",
        // A global read inside a function.
        "let g = {}\nfn f() { g.me = [{g: g}] }\nf()",
        // Array elements and instance fields.
        "fn f() { let arr = [0]; let other = [arr]; arr[0] = [other] }\nf()",
        "fn f() { let n = Node.new(); let m = Node.new(); m.next = n; n.next = m }\nf()",
        "let p = Node.new()\nlet q = Node.new()\nq.next = p\np.next = q",
        "let p = Node.new()\nlet q = Node.new()\nq.next = p\nfn f() { p.next = q }\nf()",
        // A method storing into `this`.
        "class L { pub next: null\n pub link(o) { this.next = o } }\n"
        "fn f() { let a = L.new(); let b = L.new(); b.next = a; a.link(b) }\nf()",
        // A new instance its constructor has put into a container already,
        // or captured in a closure, stored small and large.
        "class K { pub x: null\n pub new(list) { list.push(this); this.x = [list]; return this } }\nK.new([])",
        "class K { pub x: null\n pub new(list) { list.push(this); let big = [list]\n"
        "for i in 40 { big = [big, {}] }\n this.x = big; return this } }\nK.new([])",
        "class K { pub x: null\n pub new() { let me = this; let f = fn() { return me }; this.x = [f]; return this } }\n"
        "K.new()",
        // A value too large for the short walk, the target also held by
        // registers of callers.
        "fn f() { let t = {}; let c = [t]; for i in 40 { c = [c, {}] }; t.c = c }\nf()",
        "fn link(a, b) { a.big = b }\nfn f() { let x = {}; let y = [x]; for i in 40 { y = [y, {}] }; link(x, y) }\nf()",
        "fn deep(n, t, v) { if n == 0 { t.v = v; return }; deep(n - 1, t, v) }\n"
        "fn f() { let t = {}; let v = [t]; for i in 40 { v = [v, {}] }; deep(30, t, v) }\nf()",
        // Far past the short walk, through a method looked up on the target
        // and a closure's captured variable, the target held by a container.
        "let t = Node.new()\nlet keep = [t]\nlet big = [0]\nfor i in 80 { big = [big, {i: i}] }\n"
        "t.v = [[{m: t.v}, {m: t.next}], [{m: keep.len}], big]\nt.next = [[{m: t.v}], big]",
        "fn g() { let t = []; let keep = {t: t}; let big = [0]; for i in 80 { big = [big, big] }\n"
        "let f = fn() { return keep }; t.push(0); t[0] = [[f], big] }\ng()",
        // A site where counting the frame's references decided the links
        // before, then a link that closes a cycle.
        "fn f(close) { let head = null; let keep = null; for i in 100 { let n = {next: null}\n"
        "if close && i == 99 { keep = n; head = [head, n] }\n n.next = head; head = n } }\nf(false)\nf(true)",
        // A site where searching the runs decided large stores before (the
        // targets held by callers only), then a target that the stored value
        // reaches: held by an array in it, by a closure's cell, by an array it
        // was pushed into.
        "fn put(b, v) { b.v = v }\nfn via(b, v) { put(b, v) }\nlet big = [0]\nfor i in 40 { big = [big, {}] }\n"
        "for i in 40 { via(Node.new(), big) }\nlet t = Node.new()\nvia(t, [big, [t]])",
        "fn put(b, v) { b.v = v }\nfn via(b, v) { put(b, v) }\nlet big = [0]\nfor i in 40 { big = [big, {}] }\n"
        "for i in 40 { via(Node.new(), big) }\nfn g() { let t = Node.new(); let f = fn() { return t }; via(t, [big, f]) }\n"
        "g()",
        "fn put(b, v) { b.v = v }\nfn via(b, v) { put(b, v) }\nlet big = [0]\nfor i in 40 { big = [big, {}] }\n"
        "for i in 40 { via(Node.new(), big) }\nlet t = Node.new()\nlet box = [big]\nbox.push(t)\nvia(t, box)",
        // The same after a long run of such stores, the target reached
        // through elements that fill and insert stored, and through a
        // method bound to the target.
        "fn put(b, v) { b.v = v }\nfn via(b, v) { put(b, v) }\nlet big = [0]\nfor i in 40 { big = [big, {}] }\n"
        "for i in 200 { via(Node.new(), big) }\nlet t = Node.new()\nlet box = [0, 0]\nbox.fill(t, 1, 2)\n"
        "via(t, [big, box])",
        "fn put(b, v) { b.v = v }\nfn via(b, v) { put(b, v) }\nlet big = [0]\nfor i in 40 { big = [big, {}] }\n"
        "for i in 40 { via(Node.new(), big) }\nlet t = Node.new()\nlet box = [big]\nbox.insert(0, {t: t})\n"
        "via(t, box)",
        "class M { pub v: null\n pub get() { return this.v } }\nfn put(b, v) { b.v = v }\nfn via(b, v) { put(b, v) }\n"
        "let big = [0]\nfor i in 40 { big = [big, {}] }\nfor i in 40 { via(M.new(), big) }\nlet t = M.new()\n"
        "via(t, [big, [t.get]])",
    };
    for (const char* c : cases) EXPECT_TRUE(store_refused(c)) << c;
}

// An instance whose class's fields have held only instances of that class
// needs no walk to be stored into another container; each way a field can
// come to lead elsewhere makes the store walked and refused.
TEST(StoreCycles, RefusedOnceTheClassLeadsElsewhere) {
    const char* cases[] = {
        // A field holding the target, set after stores that needed no walk.
        "let box = [0]\nlet piles = [0]\nlet a = Node.new()\nlet b = Node.new()\na.next = b\n"
        "for i in 3 { piles[0] = a }\nb.next = box\nbox[0] = a",
        // The same site before and after.
        "fn put(arr, n) { arr[0] = n }\nlet box = [0]\nlet a = Node.new()\nfor i in 5 { put([0], a) }\n"
        "a.next = box\nput(box, a)",
        // Another class's instance, a closure and a bound method in a field.
        "class K { pub held: null }\nlet t = [0]\nlet k = K.new()\nk.held = t\nlet n = Node.new()\n"
        "let m = Node.new()\nn.next = m\nm.v = k\nt[0] = n",
        "fn f() { let box = {}; let a = Node.new(); let b = Node.new(); a.next = b\n"
        "b.v = fn() { return box }; box.a = a }\nf()",
        "class K { pub held: null\n pub get() { return this.held } }\nlet t = [0]\nlet k = K.new()\n"
        "k.held = t\nlet n = Node.new()\nlet m = Node.new()\nm.v = k.get\nn.next = m\nt[0] = n",
        // A field default that holds values, shared by every instance.
        "class S { pub items: []\n pub next: null }\nlet s = S.new()\nlet t = S.new()\nt.next = s\n"
        "let items = t.items\nitems[0] = t",
        // Methods that are closures.
        "fn mk(log) { class C { pub n: 0\n pub note() { log.push(1) } }\n return C }\nlet log = [0]\n"
        "let c = mk(log).new()\nlog[0] = c",
        // A store into an instance only its register holds, and a field
        // added through an index key.
        "fn wrap(x) { let c = Node.new(); c.v = x; return c }\nlet box = [0]\nlet c = wrap(box)\n"
        "let d = Node.new()\nd.next = c\nbox[0] = d",
        "let t = [0]\nlet a = Node.new()\nlet b = Node.new()\na.next = b\nb[1] = t\nt[0] = a",
        // A target of the instance's own class, the class leading nowhere else.
        "let a = Node.new()\nlet b = Node.new()\nlet c = Node.new()\na.next = b\nb.next = c\n"
        "let piles = [a]\nc.next = a",
    };
    for (const char* c : cases) EXPECT_TRUE(store_refused(c)) << c;
}

// Instances whose records lead to a few others and to arrays of scalars
// are stored without a walk; every way such an array can come to hold the
// target, and records that lead back, make the store walked and refused.
TEST(StoreCycles, RefusedWhenTheRecordsOrTheirArraysLeadBack) {
    const std::string holder =
        "class H { pub data: null }\nclass B { pub h: null }\nlet h = H.new()\nh.data = [1, 2]\n"
        "let b = B.new()\nlet other = B.new()\nother.h = h\n";
    const char* cases[] = {
        // The array given the target: by an element store, by the methods
        // that store their arguments, by a push through another holder.
        "h.data[0] = b\nb.h = h",
        "h.data.push(b)\nb.h = h",
        "h.data.insert(1, b)\nb.h = h",
        "h.data.unshift(b)\nb.h = h",
        "h.data.splice(0, 1, b)\nb.h = h",
        "h.data.fill(b, 0, 1)\nb.h = h",
        // An array filled while no field held it, stored again.
        "fn f() { let a = h.data; h.data = null; a[0] = b; h.data = a }\nf()\nb.h = h",
        // The array of a deep copy.
        "let h2 = [h].clone()[0]\nh2.data.push(b)\nb.h = h2",
        // Records that lead back, directly and through a third.
        "class A { pub b: null }\nlet a = A.new()\nlet c = B.new()\na.b = c\nc.h = a",
        "class A { pub h: null }\nlet a = A.new()\nlet x = H.new()\na.h = b\nb.h = x\nx.data = a",
        "class A { pub p: null\n pub q: null }\nclass C { pub a: null }\nlet a = A.new()\nlet c = C.new()\n"
        "a.p = b\nb.h = c\nc.a = a",
        // More records than a record keeps.
        "class A { pub f: null }\nclass C0 { pub x: 0 }\nclass C1 { pub x: 0 }\nclass C2 { pub x: 0 }\n"
        "class C3 { pub x: 0 }\nclass C4 { pub x: 0 }\nclass C5 { pub x: 0 }\nclass C6 { pub x: 0 }\n"
        "class C7 { pub x: 0 }\nlet a = A.new()\nfor k in [C0, C1, C2, C3, C4, C5, C6, C7] { a.f = k.new() }\n"
        "a.f = b\nb.h = a",
    };
    for (const char* c : cases) {
        value_reach_count_on_marked_arrays();
        EXPECT_TRUE(store_refused(holder + c)) << c;
    }
}

TEST(StoreCycles, AcyclicStoresAreAllowed) {
    const char* cases[] = {
        // Linked lists built at the top level and in a function, with
        // objects and with instances.
        "let head = null\nfor i in 500 { let node = {v: i, next: null}; node.next = head; head = node }\n"
        "assert(head.next.v == 498)",
        "fn build(n) { let h = null; for i in n { let node = Node.new(); node.v = i; node.next = h; h = node } "
        "return h }\nassert(build(500).next.next.v == 497)",
        // Shared but acyclic: two holders of the same value.
        "let shared = [1]\nlet a = {}\nlet b = {}\na.x = shared\nb.x = shared\nb.a = a",
        "fn f() { let t = {}; let box = [t]; let other = {}; t.o = other; box.push(other) }\nf()",
        // Large values stored into containers only runs hold: a list linked
        // in a callee, and constructors given a growing graph.
        "fn link(a, b) { a.next = b }\nfn f() { let head = null; for i in 100 { let n = {next: null}; link(n, head); "
        "head = n }\n return head }\nassert(f().next.next != null)",
        "class V { pub peers: null\n pub new(p) { this.peers = p; return this } }\nlet last = null\n"
        "for i in 50 { last = V.new([last, {}]) }\nassert(last.peers[0].peers[0] != null)",
        "class V { pub peers: null\n pub new(p) { this.peers = p; return this } }\n"
        "fn f() { let last = null; for i in 50 { last = V.new([last, {}]) }; return last }\n"
        "assert(f().peers[0].peers[0] != null)",
        // A part met twice on every level of a large graph, stored into
        // several holders; a method of another value.
        "let t = Node.new()\nlet keep = [t]\nlet dag = [1]\nfor i in 30 { let s = [dag]; dag = [s, [dag]] }\n"
        "t.v = dag\nt.next = [dag, dag]\nlet o = Node.new()\nt.next = [o.link, dag]",
        // Large values stored at one site into targets that only the
        // running calls hold, some of them held by a container too.
        "fn put(b, v) { b.v = v }\nfn via(b, v) { put(b, v) }\nlet big = [0]\nfor i in 40 { big = [big, {}] }\n"
        "let keep = []\nfor i in 60 { let n = Node.new(); if i % 7 == 0 { keep.push(n) }; via(n, big) }\n"
        "assert(keep[1].v === big)",
        // Tasks that hold packets and records, stored again and again into
        // the scheduler that holds them all.
        "class P { pub link: null\n pub data: null }\nclass R { pub pending: null }\n"
        "class T { pub link: null\n pub input: null\n pub handle: null }\nclass S { pub tasks: null\n pub current: null }\n"
        "let s = S.new()\nlet last = null\nfor i in 6 { let t = T.new(); t.link = last; let p = P.new(); p.data = [1, 2]\n"
        "t.input = p; t.handle = R.new(); t.handle.pending = p; last = t }\ns.tasks = [last]\n"
        "for i in 100 { let t = s.tasks[0]; while t !== null { s.current = t; t = t.link } }\nassert(s.current.link === null)",
    };
    for (const char* c : cases) {
        value_reach_count_on_marked_arrays();
        EXPECT_FALSE(store_refused(c)) << c;
    }
}

}  // namespace
}  // namespace qv
