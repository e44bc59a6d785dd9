// The cycle collector: cycles of every kind of record that holds values are
// freed with what only they hold; records held from outside (values, an
// untracked holder, a Vm's globals) are kept; deep and long cycles are freed
// without deep native recursion; records being made or destroyed are passed
// over; the collection that starts by itself keeps the tracked records
// bounded; each thread's records are its own, and go when it ends.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "compile_support.h"
#include "lang/cycle_collector.h"
#include "lang/value.h"
#include "libs/mysql/mysql_module.h"
#include "net/http_client/reqwest_request.h"
#include "value_test_support.h"

namespace qv {
namespace {

using namespace test_values;

// An untracked handle that says when it goes.
struct Witness final : ServicePayload {
    explicit Witness(bool* g) : gone(g) {}
    ~Witness() override { *gone = true; }
    bool* gone;
    Ref<ServicePayload> clone() const override { return make_ref<Witness>(gone); }
    bool equals(const ServicePayload& o) const override { return this == &o; }
};
Value witness(bool* gone) { return Value::service(ValueKind::Device, make_ref<Witness>(gone)); }

// A payload that holds a value: tracked, or (tracked = false) a holder the
// collector cannot look into, whose reference counts as one from outside.
struct Holder final : ServicePayload {
    Holder(Value v, bool tracked, std::function<void()> on_destroy = {})
        : ServicePayload(tracked), held(std::move(v)), destroyed(std::move(on_destroy)) {}
    ~Holder() override {
        if (destroyed) destroyed();
    }
    Value held;
    std::function<void()> destroyed;
    Ref<ServicePayload> clone() const override { return make_ref<Holder>(held, is_tracked()); }
    bool equals(const ServicePayload& o) const override { return this == &o; }
    void held_parts(HeldParts& out) const override { out.value(held); }
    void drop_held() noexcept override { held = Value(); }
};
Value holder(Value v, bool tracked) { return Value::service(ValueKind::Process, make_ref<Holder>(std::move(v), tracked)); }

Ref<HeapObject> some_chunk() { return Ref<HeapObject>(new HeapObject()); }

void push(const Value& array, Value v) { array.as_array().items.push_back(std::move(v)); }

Value class_with_method(Value method) {
    MemberTable members;
    members.set("x", Member{I(0), true});
    members.set("get", Member{std::move(method), true});
    return Value::class_value(make_ref<ClassObject>(T("C"), std::move(members)));
}
Value instance_of(const Value& cls, Value field) {
    MemberTable fields;
    fields.set("x", Member{std::move(field), true});
    return Value::instance(make_ref<InstanceObject>(T("C"), fields, cls.as_class().instance_methods()));
}

// Collects until nothing more goes, so that a test starts from a clean list.
std::size_t settle() {
    std::size_t freed = 0;
    for (;;) {
        const std::size_t now = collect_cycles().freed;
        if (now == 0) return freed;
        freed += now;
    }
}

struct CycleCase {
    const char* label;
    // Builds a cycle holding `w` somewhere and answers one of its values.
    std::function<Value(Value w)> build;
    std::size_t records;  // the tracked records of the cycle
};

std::vector<CycleCase> cycle_cases() {
    return {
        {"an array pushed into itself",
         [](Value w) {
             Value a = A({w});
             push(a, a);
             return a;
         },
         1},
        {"two arrays holding each other",
         [](Value w) {
             Value a = A({w});
             Value b = A({a});
             push(a, b);
             return b;
         },
         2},
        {"an object holding itself in an array",
         [](Value w) {
             Value o = Value::new_object();
             o.as_object().map.set("w", w);
             o.as_object().map.set("self", A({o}));
             return o;
         },
         2},
        {"an instance field holding the instance",
         [](Value w) {
             MemberTable fields;
             fields.set("self", Member{Value::null(), true});
             fields.set("w", Member{w, true});
             Value inst = Value::instance(make_ref<InstanceObject>(T("N"), fields));
             inst.as_instance().slots[0] = inst;
             return inst;
         },
         1},
        {"a closure whose cell holds the closure",
         [](Value w) {
             auto cell = make_ref<CellObject>();
             auto other = make_ref<CellObject>(w);
             Value f = closure_over(some_chunk(), 0, {cell, other});
             cell->value = f;
             return f;
         },
         3},
        {"two closures sharing the cells that hold them",
         [](Value w) {
             auto c1 = make_ref<CellObject>();
             auto c2 = make_ref<CellObject>();
             Value f1 = closure_over(some_chunk(), 0, {c1, c2});
             Value f2 = closure_over(some_chunk(), 1, {c1, c2});
             c1->value = A({f1, w});
             c2->value = f2;
             return f1;
         },
         5},
        {"an instance through its class's closure method",
         [](Value w) {
             auto cell = make_ref<CellObject>();
             Value cls = class_with_method(closure_over(some_chunk(), 0, {cell}));
             Value inst = instance_of(cls, w);
             cell->value = inst;
             return inst;
         },
         4},  // the instance, its class's shared methods, the closure, the cell
        {"a class whose method captures the class",
         [](Value w) {
             auto cell = make_ref<CellObject>();
             Value cls = class_with_method(closure_over(some_chunk(), 0, {cell}));
             cell->value = A({cls, w});
             return cls;
         },
         4},
        {"an iterator over pairs holding itself",
         [](Value w) {
             Value a = A({w});
             Value it = Value::iterator(make_ref<IteratorObject>(IterPairList{{{I(0), a}}, 0}));
             push(a, it);
             return it;
         },
         2},
        {"a bound method on an array that holds it",
         [](Value w) {
             Value a = A({w});
             Value m = bound("push", a);
             push(a, m);
             return m;
         },
         2},
        {"a payload that holds values",
         [](Value w) {
             Value a = A({w});
             push(a, holder(a, true));
             return a;
         },
         2},
        {"a request whose JSON body holds the request",
         [](Value w) {
             Value a = A({w});
             RequestSpec spec;
             spec.body = JsonBody{a};
             push(a, reqwest_value(std::move(spec)));
             return a;
         },
         2},
        {"a statement whose bound values hold the statement",
         [](Value w) {
             Value a = A({w});
             auto builder = make_ref<MysqlBuilder>();
             builder->bind_rows.push_back({I(1), a});
             push(a, Value::service(ValueKind::Mysql, std::move(builder)));
             return a;
         },
         2},
    };
}

TEST(CycleCollector, CyclesOfEveryKindAreFreedWithTheirHandles) {
    settle();
    for (const CycleCase& c : cycle_cases()) {
        const std::size_t before = cycle_collector_counts().tracked;
        bool gone = false;
        {
            Value root = c.build(witness(&gone));
            EXPECT_EQ(cycle_collector_counts().tracked, before + c.records) << c.label;
            // Held from outside: kept whole.
            EXPECT_EQ(collect_cycles().freed, 0u) << c.label;
            EXPECT_FALSE(gone) << c.label;
        }
        EXPECT_FALSE(gone) << c.label << ": reference counting alone frees no cycle";
        EXPECT_EQ(collect_cycles().freed, c.records) << c.label;
        EXPECT_TRUE(gone) << c.label << ": the handle in the cycle is released";
        EXPECT_EQ(cycle_collector_counts().tracked, before) << c.label;
    }
}

TEST(CycleCollector, WhatOnlyACycleHoldsGoesWithIt) {
    settle();
    bool gone = false;
    {
        Value ring = A({});
        push(ring, ring);
        // A tree hanging off the cycle, no cycle itself.
        push(ring, A({A({witness(&gone)}), Value::new_object()}));
    }
    EXPECT_EQ(collect_cycles().freed, 4u);
    EXPECT_TRUE(gone);
}

TEST(CycleCollector, RecordsHeldFromOutsideAreKept) {
    settle();
    bool gone = false;
    Value outside = A({});
    {
        Value a = A({witness(&gone)});
        Value b = A({a});
        push(a, b);
        push(outside, b);  // a tracked record held from outside holds the cycle
    }
    EXPECT_EQ(collect_cycles().freed, 0u);
    ASSERT_EQ(outside.as_array().items.size(), 1u);
    const Value& b = outside.as_array().items[0];
    ASSERT_EQ(b.as_array().items.size(), 1u);
    EXPECT_EQ(b.as_array().items[0].as_array().items.size(), 2u) << "the kept cycle is left whole";
    outside = Value::null();
    EXPECT_EQ(collect_cycles().freed, 2u);
    EXPECT_TRUE(gone);

    // A holder the collector cannot look into counts as a reference from outside.
    gone = false;
    Value opaque;
    {
        Value a = A({witness(&gone)});
        push(a, a);
        opaque = holder(a, false);
    }
    EXPECT_EQ(collect_cycles().freed, 0u);
    EXPECT_FALSE(gone);
    opaque = Value::null();
    EXPECT_EQ(collect_cycles().freed, 1u);
    EXPECT_TRUE(gone);
}

TEST(CycleCollector, ScriptCyclesGoWhenTheirVmEnds) {
    settle();
    const std::size_t before = cycle_collector_counts().tracked;
    {
        LoadedProgram p(R"(
let a = []
a.push(a)
let pair = [[], []]
pair[0].push(pair[1])
pair[1].push(pair[0])
fn make() {
  let f = null
  f = fn() { return f }
  return f
}
let g = make()
class Node {
  pub items: null
  pub new() {
    this.items = []
    return this
  }
  pub add(x) { this.items.push(x) }
}
let n = Node.new()
n.add(n)
let m = n.add
n.items.push(m)
let o = {}
o.list = []
o.list.push(o)
)");
        // The globals hold every cycle while the Vm lives.
        EXPECT_EQ(collect_cycles().freed, 0u);
        EXPECT_EQ(p.global("a").as_array().items.size(), 1u);
        EXPECT_EQ(p.global("n").as_instance().slots.size(), 1u);
    }
    EXPECT_GT(collect_cycles().freed, 0u);
    EXPECT_EQ(cycle_collector_counts().tracked, before);
}

TEST(CycleCollector, LongCyclesAndDeepValuesNeedNoDeepRecursion) {
    settle();
    constexpr std::size_t kLength = 200'000;
    // A ring of arrays, each holding the next.
    {
        Value first = A({I(0)});
        Value last = first;
        for (std::size_t i = 1; i < kLength; ++i) {
            Value next = A({last});
            last = std::move(next);
        }
        push(first, last);
    }
    EXPECT_EQ(collect_cycles().freed, kLength);

    // A chain as deep, held from outside: kept, the marking going
    // down it without recursion.
    Value chain = A({I(0)});
    for (std::size_t i = 1; i < kLength; ++i) chain = A({chain});
    EXPECT_EQ(collect_cycles().freed, 0u);

    // The same chain behind an untracked holder in a cycle: freed with the
    // cycle, by the teardown.
    bool gone = false;
    {
        Value bottom = chain;
        while (bottom.as_array().items[0].is_array()) bottom = bottom.as_array().items[0];
        push(bottom, witness(&gone));
        Value ring = A({holder(std::move(chain), false)});
        push(ring, ring);
    }
    EXPECT_FALSE(gone);
    EXPECT_EQ(collect_cycles().freed, 1u);
    EXPECT_TRUE(gone);
}

TEST(CycleCollector, RecordsBeingMadeOrDestroyedArePassedOver) {
    settle();
    std::size_t freed_inside = 1;
    {
        // Destroyed: the holder's reference to the cycle still counts until
        // its members go, so the collection its destructor runs keeps the
        // cycle and never frees the holder a second time.
        Value a = A({});
        push(a, a);
        auto* h = new Holder(a, true, [&] { freed_inside = collect_cycles().freed; });
        a = Value::null();
        Value v = Value::service(ValueKind::Process, Ref<ServicePayload>(h));
    }
    EXPECT_EQ(freed_inside, 0u);
    EXPECT_EQ(collect_cycles().freed, 1u);

    // Made: a record whose constructor collects is not looked into yet.
    struct Collecting final : ServicePayload {
        Collecting() : ServicePayload(true) { collect_cycles(); }
        Ref<ServicePayload> clone() const override { return make_ref<Collecting>(); }
        bool equals(const ServicePayload& o) const override { return this == &o; }
    };
    Value made = Value::service(ValueKind::Process, make_ref<Collecting>());
    EXPECT_EQ(made.as_service()->ref_count(), 1u);
}

TEST(CycleCollector, CollectionsStartByThemselvesAndKeepTheListBounded) {
    settle();
    constexpr std::uint32_t kGrowth = 1000;
    set_cycle_collection_growth(kGrowth);
    const CycleCollectorCounts start = cycle_collector_counts();
    std::size_t most = 0;
    for (int i = 0; i < 100'000; ++i) {
        Value a = A({I(i)});
        push(a, a);
        most = std::max(most, cycle_collector_counts().tracked);
    }
    const CycleCollectorCounts end = cycle_collector_counts();
    set_cycle_collection_growth(kDefaultCycleGrowth);
    EXPECT_GE(end.collections - start.collections, 50u);
    EXPECT_GE(end.freed - start.freed, 95'000u);
    EXPECT_LE(most, start.tracked + 2 * kGrowth + 1);
    settle();
}

TEST(CycleCollector, CollectionsThatFindLittleComeMoreRarely) {
    settle();
    constexpr std::uint32_t kGrowth = 1000;
    set_cycle_collection_growth(kGrowth);
    const std::uint64_t start = cycle_collector_counts().collections;
    // Ten thousand records and no cycle: each collection finds nothing,
    // and the next waits twice as long (1000, then 3000, then 15000).
    std::vector<Value> kept;
    for (int i = 0; i < 10'000; ++i) kept.push_back(A({I(i)}));
    EXPECT_EQ(cycle_collector_counts().collections - start, 2u);
    kept.clear();
    // Cycles: once a collection finds them, collections come at the
    // growth setting again.
    std::size_t most_after_reset = 0;
    bool reset = false;
    const std::uint64_t freed_before = cycle_collector_counts().freed;
    for (int i = 0; i < 30'000; ++i) {
        Value a = A({I(i)});
        push(a, a);
        reset = reset || cycle_collector_counts().freed > freed_before;
        if (reset) most_after_reset = std::max(most_after_reset, cycle_collector_counts().tracked);
    }
    set_cycle_collection_growth(kDefaultCycleGrowth);
    EXPECT_TRUE(reset);
    EXPECT_LE(most_after_reset, 2 * kGrowth + 1);
    settle();
}

TEST(CycleCollector, EachThreadCollectsItsOwnRecords) {
    settle();
    Value here = A({});
    push(here, here);
    std::size_t freed_there = 0;
    std::thread([&] {
        Value a = A({});
        push(a, a);
        a = Value::null();
        freed_there = collect_cycles().freed;
    }).join();
    EXPECT_EQ(freed_there, 1u);
    here = Value::null();
    EXPECT_EQ(collect_cycles().freed, 1u);

    // A cycle still there when its thread ends goes with the thread.
    bool gone = false;
    std::thread([&] {
        Value a = A({witness(&gone)});
        push(a, a);
    }).join();
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace qv
