// The cycle test's walk in steps, walks alive at the same time, and the
// visit marks giving way to the visited set once the walk numbers run out.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lang/value.h"
#include "lang/value_graph.h"
#include "value_test_support.h"

namespace qv {
namespace {

using namespace test_values;

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// Walks `v` towards `target` `step` parts at a time to the end.
bool reaches_in_steps(const Value& v, const Value& target, std::size_t step) {
    ReachWalk walk(v, target);
    for (;;)
        if (const auto r = walk.run(step)) return *r;
}

// Graphs whose parts are shared (each held twice, so the walk marks them),
// with and without a way to the target.
struct Graphs {
    Value target = A({});
    Value other = A({});
    Value diamonds;      // 2^40 paths over 120 shared parts down to the target
    Value ring_a, ring_b;  // two arrays holding each other, and the target
    Value instances;     // instances of one class whose closure method captures the target
    Value plain;         // instances of a class without closures

    Graphs() {
        diamonds = A({target});
        for (int i = 0; i < 40; ++i) {
            Value side = A({diamonds});
            diamonds = A({side, A({diamonds})});
        }
        ring_a = A({I(1)});
        ring_b = A({ring_a, S("x")});
        ring_a.as_array().items.push_back(ring_b);
        ring_b.as_array().items.push_back(A({target}));

        MemberTable members;
        members.set("x", Member{I(0), true});
        members.set("get", Member{closure_over(Ref<HeapObject>(new HeapObject()), 0,
                                               {make_ref<CellObject>(A({target}))}),
                                  true});
        Value cls = Value::class_value(make_ref<ClassObject>(T("C"), std::move(members)));
        std::vector<Value> list;
        for (int i = 0; i < 5; ++i) list.push_back(instance_of(cls));
        instances = A(std::move(list));

        MemberTable plain_members;
        plain_members.set("x", Member{I(0), true});
        plain_members.set("f", Member{Value::local_function(0), true});
        Value plain_cls = Value::class_value(make_ref<ClassObject>(T("P"), std::move(plain_members)));
        plain = A({instance_of(plain_cls), instance_of(plain_cls), A({diamonds})});
    }
    ~Graphs() {
        ring_a.as_array().items.clear();  // break the ring for the leak checker
    }

    static Value instance_of(const Value& cls) {
        MemberTable fields;
        fields.set("x", Member{I(1), true});
        return Value::instance(make_ref<InstanceObject>(T("C"), std::move(fields), cls.as_class().instance_methods()));
    }

    struct Case {
        const char* label;
        Value v;
        Value target;
        bool reaches;
    };
    std::vector<Case> cases() const {
        return {
            {"diamonds to the target", diamonds, target, true},
            {"diamonds elsewhere", diamonds, other, false},
            {"ring to the target", ring_a, target, true},
            {"ring elsewhere", ring_b, other, false},
            {"ring into itself", A({ring_b}), ring_a, true},
            {"through a class's closure method", instances, target, true},
            {"instances without closures", plain, other, false},
            {"instances to the target", plain, target, true},
            {"bound method on the ring", bound("m", ring_b), target, true},
        };
    }
};

TEST(ReachWalk, StepsGiveTheWholeWalksAnswer) {
    Graphs g;
    for (const auto& c : g.cases()) {
        EXPECT_EQ(value_reaches_container(c.v, c.target), c.reaches) << c.label;
        for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{16}})
            EXPECT_EQ(reaches_in_steps(c.v, c.target, step), c.reaches) << c.label << " by " << step;
    }
    // A decided walk keeps its answer.
    ReachWalk walk(g.diamonds, g.target);
    EXPECT_EQ(walk.run(kAll), std::optional<bool>(true));
    EXPECT_EQ(walk.run(0), std::optional<bool>(true));
}

TEST(ReachWalk, WalksLeftUndecidedOrAliveTogether) {
    Graphs g;
    // A walk stopped early and dropped, or one that found the target with
    // parts still pending, leaves nothing that misleads the next walks.
    for (const auto& c : g.cases()) {
        {
            ReachWalk dropped(c.v, c.target);
            (void)dropped.run(2);
        }
        EXPECT_EQ(value_reaches_container(c.v, c.target), c.reaches) << c.label << " after a dropped walk";
        // No graph holds `other`.
        EXPECT_FALSE(value_reaches_container(c.v, g.other)) << c.label << " after a walk that found its target";
    }
    // Two walks over the same parts at once each keep their own visits.
    for (const auto& c : g.cases()) {
        ReachWalk first(c.v, c.target);
        const auto early = first.run(3);
        ReachWalk second(c.v, c.target);
        EXPECT_EQ(second.run(kAll), std::optional<bool>(c.reaches)) << c.label << " overlapping";
        if (!early) EXPECT_EQ(first.run(kAll), std::optional<bool>(c.reaches)) << c.label << " resumed";
        else EXPECT_EQ(*early, c.reaches) << c.label;
    }
}

// Graphs wider than the parts a walk keeps in itself, each with the way to
// the target in a different place: the walk goes on through the thread's
// stack and still finds it, or tells that no part leads there.
TEST(ReachWalk, WideGraphsPastTheWalksOwnParts) {
    const std::size_t wide = ReachWalk::kInlinePending * 3;
    Value target = A({});
    Value cell_closure = closure_over(Ref<HeapObject>(new HeapObject()), 0, {make_ref<CellObject>(A({target}))});
    MemberTable fields;
    fields.set("next", Member{A({A({target})}), true});
    Value holder = Value::instance(make_ref<InstanceObject>(T("H"), fields));
    struct Case {
        const char* label;
        std::size_t at;  // the item leading to the target; `wide` for none
        Value way;
    };
    const Case cases[] = {
        {"first item, nested arrays", 0, A({A({A({target})})})},
        {"last item, nested arrays", wide - 1, A({A({A({target})})})},
        {"middle item, a closure's captured cell", wide / 2, cell_closure},
        {"last item, an instance's field", wide - 1, holder},
        {"no item", wide, A({})},
    };
    for (const auto& c : cases) {
        std::vector<Value> items;
        Value shared = A({I(1)});  // held by every item: entered once
        for (std::size_t i = 0; i < wide; ++i) items.push_back(i == c.at ? A({shared, c.way}) : A({shared, A({I(2)})}));
        const Value graph = A(std::move(items));
        const bool reaches = c.at < wide;
        EXPECT_EQ(value_reaches_container(graph, target), reaches) << c.label;
        for (std::size_t step : {std::size_t{1}, std::size_t{7}})
            EXPECT_EQ(reaches_in_steps(graph, target, step), reaches) << c.label << " by " << step;
        // The same while another walk is alive, which gives it the set.
        ReachWalk first(graph, target);
        (void)first.run(5);
        EXPECT_EQ(reaches_in_steps(graph, target, 3), reaches) << c.label << " beside another walk";
    }
}

// Runs last in its file: the walks of the rest of the process use the set.
TEST(ReachWalk, NumbersRunningOutFallBackToTheSet) {
    Graphs g;
    const auto cases = g.cases();
    // A few blocks of numbers are left: the walks below use them up and go
    // on with the set, over parts the earlier walks marked.
    value_reach_skip_walk_numbers(3000);
    std::size_t wrong = 0;
    for (int round = 0; round < 6000; ++round) {
        const auto& c = cases[static_cast<std::size_t>(round) % cases.size()];
        if (reaches_in_steps(c.v, c.target, 1 + static_cast<std::size_t>(round % 5)) != c.reaches) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    for (const auto& c : cases) EXPECT_EQ(value_reaches_container(c.v, c.target), c.reaches) << c.label;
}

}  // namespace
}  // namespace qv
