/*
 * Tests the functions that walk a value and what it holds: structural equality, deep copy, the
 * search for a container within a value, and the memory estimate. The graphs are built by hand,
 * and many checks turn on identity: whether two handles lead to the same object or to equal ones.
 * The container search and the estimate also have to cope with parts reached along several paths,
 * so those tests share parts on purpose. The estimate carries its visited sets from call to call,
 * so a test that needs a full count starts with fresh ones.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "libs/ffi/ffi_handles.h"
#include "lang/chunk.h"
#include "lang/value.h"
#include "value_test_support.h"

namespace qv {
namespace {

using namespace test_values;

// Equality mixes two rules. Arrays and class records are equal when they are the same object,
// while bytes, dates, regexes, paths and extension functions compare by content. That is why `arr`
// and `cls` are used on both sides of a row, next to rows with separately built twins.
TEST(ValueGraph, StructuralEquality) {
    // Bare heap objects are enough as chunks here, because the function rows depend only on
    // whether two values refer to the same one.
    Ref<HeapObject> chunk_a(new HeapObject()), chunk_b(new HeapObject());
    auto run_a = make_ref<ActivationObject>(), run_b = make_ref<ActivationObject>();
    Value arr = A({I(1)});
    Value shared_bytes = value_bytes_from({1, 2});
    auto lib = make_ref<FfiLibraryHandle>();
    // Timers compare their shared flag by identity: the rows use one id, and a separate flag
    // object makes them unequal.
    auto flag = std::make_shared<TimerShared>();
    auto cls = make_ref<ClassObject>(T("P"), MemberTable{});
    struct Case {
        const char* label;
        Value a, b;
        bool equal;
    };
    // For functions, a local function holds just an index and equals a function or closure with
    // that index, whatever its chunk. Two functions, or two closures, need the same chunk as well,
    // while captured cells do not matter. Closures tied to a run need the same run and index, and
    // differ from a closure or function that names just the chunk.
    const Case cases[] = {
        {"ints", I(3), I(3), true},
        {"int vs float", I(1), Value::number(1.0), false},
        {"NaN", Value::number(NAN), Value::number(NAN), false},
        {"signed zeros", Value::number(0.0), Value::number(-0.0), true},
        {"texts", S("a"), S("a"), true},
        {"text kinds differ", S("a"), Value::text_value(ValueKind::Html, "a"), false},
        {"html texts", Value::text_value(ValueKind::Url, "u"), Value::text_value(ValueKind::Url, "u"), true},
        {"null empty", Value::null(), Value::empty(), false},
        {"modules", Value::module(ValueKind::Math), Value::module(ValueKind::Math), true},
        {"bytes by content", shared_bytes, value_bytes_from({1, 2}), true},
        {"bytes differ", shared_bytes, value_bytes_from({1}), false},
        {"equal arrays", A({I(1)}), A({I(1)}), false},
        {"same array", arr, arr, true},
        {"local vs function", Value::local_function(3), Value::function(chunk_a, 3), true},
        {"local vs closure", Value::local_function(3), closure_over(chunk_b, 3), true},
        {"index differs", Value::local_function(3), Value::local_function(4), false},
        {"closures one chunk", closure_over(chunk_a, 1), closure_over(chunk_a, 1, {make_ref<CellObject>()}), true},
        {"closures two chunks", closure_over(chunk_a, 1), closure_over(chunk_b, 1), false},
        {"functions one chunk", Value::function(chunk_a, 2), Value::function(chunk_a, 2), true},
        {"functions two chunks", Value::function(chunk_a, 2), Value::function(chunk_b, 2), false},
        {"function vs closure", Value::function(chunk_a, 1), closure_over(chunk_b, 1), false},
        {"closures one run", closure_of_run(chunk_a, run_a, 1), closure_of_run(chunk_a, run_a, 1), true},
        {"closures two runs", closure_of_run(chunk_a, run_a, 1), closure_of_run(chunk_a, run_b, 1), false},
        {"one run two indexes", closure_of_run(chunk_a, run_a, 1), closure_of_run(chunk_a, run_a, 2), false},
        {"run vs its chunk", closure_of_run(chunk_a, run_a, 1), closure_over(chunk_a, 1), false},
        {"run vs function", Value::function(chunk_a, 1), closure_of_run(chunk_a, run_a, 1), false},
        {"local vs run", Value::local_function(1), closure_of_run(chunk_a, run_a, 1), true},
        {"function vs native", Value::local_function(0), Value::native_function("f"), false},
        {"dates across offsets", Value::date(DateObject::from_unix(100, 5, 3600)),
         Value::date(DateObject::from_unix(100, 5, -7200)), true},
        {"dates nanos", Value::date(DateObject::from_unix(100, 5, 0)), Value::date(DateObject::from_unix(100, 6, 0)),
         false},
        {"regex", Value::regex(make_ref<RegexObject>(T("a"), T("i"), nullptr)),
         Value::regex(make_ref<RegexObject>(T("a"), T("i"), nullptr)), true},
        {"regex flags", Value::regex(make_ref<RegexObject>(T("a"), T("i"), nullptr)),
         Value::regex(make_ref<RegexObject>(T("a"), T(""), nullptr)), false},
        {"fs components", Value::text_value(ValueKind::Fs, "a//b/./c/"), Value::text_value(ValueKind::Fs, "a/b/c"),
         true},
        {"fs leading dot", Value::text_value(ValueKind::Fs, "./a"), Value::text_value(ValueKind::Fs, "a"), false},
        {"fs root", Value::text_value(ValueKind::Fs, "/a"), Value::text_value(ValueKind::Fs, "a"), false},
        {"ext fn", Value::extension_function(make_ref<ExtensionFunctionObject>(T("f"), 1, 2)),
         Value::extension_function(make_ref<ExtensionFunctionObject>(T("f"), 1, 2)), true},
        {"ext fn call id", Value::extension_function(make_ref<ExtensionFunctionObject>(T("f"), 1, 2)),
         Value::extension_function(make_ref<ExtensionFunctionObject>(T("f"), 1, 3)), false},
        {"ext object", Value::extension_object(make_ref<ExtensionObjectHandle>(T("C"), 1, 2, 3)),
         Value::extension_object(make_ref<ExtensionObjectHandle>(T("C"), 1, 2, 4)), false},
        {"ffi modules", Value::ffi(FfiKind::Module), Value::ffi(FfiKind::Module), true},
        {"ffi library identity", Value::ffi(FfiKind::Library, lib), Value::ffi(FfiKind::Library, lib), true},
        {"ffi libraries", Value::ffi(FfiKind::Library, lib), Value::ffi(FfiKind::Library, make_ref<FfiLibraryHandle>()),
         false},
        {"ffi pointers", Value::ffi(FfiKind::Pointer, make_ref<FfiPointerHandle>(FfiKind::Library, lib, 8)),
         Value::ffi(FfiKind::Pointer, make_ref<FfiPointerHandle>(FfiKind::Library, lib, 8)), true},
        {"ffi pointer address", Value::ffi(FfiKind::Pointer, make_ref<FfiPointerHandle>(FfiKind::Library, lib, 8)),
         Value::ffi(FfiKind::Pointer, make_ref<FfiPointerHandle>(FfiKind::Library, lib, 9)), false},
        {"class record", Value::class_value(cls), Value::class_value(cls), true},
        {"class records", Value::class_value(cls), Value::class_value(make_ref<ClassObject>(T("P"), MemberTable{})),
         false},
        {"net handles", net(ValueKind::TcpClient, "a", 1), net(ValueKind::TcpClient, "a", 1), true},
        {"net ids", net(ValueKind::TcpClient, "a", 1), net(ValueKind::TcpClient, "a", 2), false},
        {"net kinds", net(ValueKind::TcpClient, "a", 1), net(ValueKind::TcpServer, "a", 1), false},
        {"services", Value::service(ValueKind::Reqwest, make_ref<FakeService>("x")),
         Value::service(ValueKind::Reqwest, make_ref<FakeService>("x")), true},
        {"services differ", Value::service(ValueKind::Reqwest, make_ref<FakeService>("x")),
         Value::service(ValueKind::Reqwest, make_ref<FakeService>("y")), false},
        {"device modules", Value::module(ValueKind::Device), Value::module(ValueKind::Device), true},
        {"device module vs port", Value::module(ValueKind::Device),
         Value::service(ValueKind::Device, make_ref<FakeService>("p")), false},
        {"timers", Value::timer(make_ref<TimerObject>(flag, 1)), Value::timer(make_ref<TimerObject>(flag, 1)), true},
        {"timer flags", Value::timer(make_ref<TimerObject>(flag, 1)),
         Value::timer(make_ref<TimerObject>(std::make_shared<TimerShared>(), 1)), false},
        {"bound methods", bound("len", S("ab")), bound("len", S("ab")), true},
        {"bound receivers", bound("len", S("ab")), bound("len", S("abc")), false},
        {"bound through this", bound("len", S("ab"), true), bound("len", S("ab"), false), false},
        {"bound chains", bound("a", bound("b", arr)), bound("a", bound("b", arr)), true},
        {"bound vs receiver", bound("len", S("ab")), S("ab"), false},
    };
    // Dates compare as instants: 100 seconds and 5 nanoseconds are equal at offsets 3600 and
    // -7200. Paths compare by components, so "a//b/./c/" equals "a/b/c", but a leading "./" or "/"
    // makes a difference.
    for (const auto& c : cases) {
        EXPECT_EQ(value_structural_equal(c.a, c.b), c.equal) << c.label;
        // Inequality must be the exact opposite in every row, NaN included: NaN is not equal to
        // itself, so the not-equal test has to say true.
        EXPECT_EQ(value_not_equal(c.a, c.b), !c.equal) << c.label;
    }
}

TEST(ValueGraph, DeepCopyIsIndependentButSharesFunctions) {
    Ref<HeapObject> chunk(new HeapObject());
    // The closure goes into the object beside an array, so that one copy shows both treatments:
    // the array is duplicated and the closure shared.
    Value fn = closure_over(chunk, 2);
    Value inner = A({I(1)});
    ObjectMap map;
    map.set("list", inner);
    map.set("fn", fn);
    Value obj = value_object_from_map(std::move(map));

    Value copy = value_deep_copy(obj);
    EXPECT_NE(copy.identity(), obj.identity());
    // Changes the list inside the copy. If just the outer object had been copied, the 2 would show
    // up in the original's JSON as well.
    copy.as_object().map.find("list")->as_array().items.push_back(I(2));
    EXPECT_EQ(value_to_json(obj), R"({"list":[1],"fn":"fn"})");
    EXPECT_EQ(value_to_json(copy), R"({"list":[1,2],"fn":"fn"})");
    EXPECT_EQ(copy.as_object().map.find("fn")->identity(), fn.identity());

    MemberTable fields;
    // One public field with an array and one private field with a number: the copy must keep the
    // order and visibility of both and still get its own array.
    fields.set("pub", Member{A({}), true});
    fields.set("priv", Member{I(1), false});
    Value inst = Value::instance(make_ref<InstanceObject>(T("P"), std::move(fields)));
    Value inst_copy = value_deep_copy(inst);
    const auto& copied = inst_copy.as_instance();
    EXPECT_EQ(copied.class_name->view(), "P");
    EXPECT_TRUE(copied.field_is_public(0));
    EXPECT_FALSE(copied.field_is_public(1));
    EXPECT_NE(copied.slots[0].identity(), inst.as_instance().slots[0].identity());

    IterPairList pairs;
    pairs.pairs.emplace_back(I(0), inner);
    // The iterator is placed part-way, since a copy has to go on from the same position and not
    // start again.
    pairs.position = 1;
    Value it = Value::iterator(make_ref<IteratorObject>(std::move(pairs)));
    Value it_copy = value_deep_copy(it);
    const auto& list = std::get<IterPairList>(it_copy.as_iterator().state);
    EXPECT_EQ(list.position, 1u);
    EXPECT_NE(list.pairs[0].second.identity(), inner.identity());

    auto bytes = make_ref<BytesObject>();
    // A byte iterator is copied with its position, but both iterators go on reading the same bytes
    // object.
    Value byte_it = Value::iterator(make_ref<IteratorObject>(IterBytes{bytes, 3}));
    Value byte_copy = value_deep_copy(byte_it);
    EXPECT_NE(byte_copy.identity(), byte_it.identity());
    EXPECT_EQ(std::get<IterBytes>(byte_copy.as_iterator().state).bytes.get(), bytes.get());
    EXPECT_EQ(std::get<IterBytes>(byte_copy.as_iterator().state).position, 3u);

    Value t = S("t");
    // Text needs no duplicate: the copy is the same object.
    EXPECT_EQ(value_deep_copy(t).identity(), t.identity());
}

TEST(ValueGraph, CycleTest) {
    Value a = A({});
    Value holder = A({a});
    ObjectMap map;
    map.set("h", holder);
    Value obj = value_object_from_map(std::move(map));
    // The first captured cell is a null reference, which the walk has to step over to reach the
    // second one, holding the array.
    Value closure = closure_over(Ref<HeapObject>(new HeapObject()), 0, {Ref<CellObject>(), make_ref<CellObject>(a)});
    MemberTable members;
    members.set("m", Member{holder, true});
    Value cls = Value::class_value(make_ref<ClassObject>(T("C"), std::move(members)));
    IterPairList pairs;
    pairs.pairs.emplace_back(I(0), obj);
    Value it = Value::iterator(make_ref<IteratorObject>(std::move(pairs)));
    struct Case {
        const char* label;
        Value v, target;
        bool reaches;
    };
    // The question is whether the target can be reached from the value, so direction counts: the
    // holder reaches `a`, but `a` does not reach the holder. A deep copy of the holder contains a
    // copy of `a`, not `a` itself. Numbers and texts are not containers, so as targets they give
    // false.
    const Case cases[] = {
        {"itself", a, a, true},
        {"array holding it", holder, a, true},
        {"object holding that", obj, a, true},
        {"closure capturing it", closure, a, true},
        {"class member", cls, a, true},
        {"iterator pair", it, a, true},
        {"bound method receiver", bound("m", bound("n", holder)), a, true},
        {"deep copy of holder", value_deep_copy(holder), a, false},
        {"unrelated", A({I(1)}), a, false},
        {"scalar target", a, I(1), false},
        {"string target", a, S("x"), false},
        {"class as target", cls, cls, true},
        {"into the holder", a, holder, false},
    };
    for (const auto& c : cases) EXPECT_EQ(value_reaches_container(c.v, c.target), c.reaches) << c.label;
}

// The walk enters unshared parts without its visited set: each must still
// be entered once, also when the walk starts at a slot inside the graph.
TEST(ValueGraph, CycleTestEntersEachPartOnce) {
    Value target = A({});
    // Two arrays holding only each other, met from the slot of one of them
    // (as a method reads an argument's entry): both counts are 1.
    Value a = A({});
    // `b` holds `a`, and the next line closes the loop by putting `b` into `a`.
    Value b = A({a});
    a.as_array().items.push_back(b);
    // Points into the item storage of `a`. Once both locals are set to null, the loop alone keeps
    // the two arrays alive, each held once by the other.
    const Value* slot = &a.as_array().items[0];  // holds b
    a = Value::null();
    b = Value::null();
    // From the slot the walk enters the second array, then the first, and there meets the second
    // again. A reference count of 1 therefore does not prove that a part cannot come up twice, and
    // the walk must still end.
    EXPECT_FALSE(value_reaches_container(*slot, target));
    // Holds the second array while its items are cleared. Clearing frees the first array and with
    // it the storage that `slot` points into, so `slot` must not be used afterwards.
    Value keep = *slot;
    keep.as_array().items.clear();  // break the loop for the leak checker

    // Bound methods held twice each, their receivers by them alone: 2^60
    // paths unless each method is met once.
    Value tail = A({target});
    // Each round holds one method twice in a new array, and the method's receiver is held by
    // nothing else once the round is over. The number of paths doubles each time.
    for (int i = 0; i < 60; ++i) {
        Value method = bound("m", A({tail}));
        tail = A({method, method});
    }
    EXPECT_TRUE(value_reaches_container(tail, target));
    // A target that is not in the graph gives the walk no early exit, so it has to get through the
    // whole graph. Entering parts repeatedly would make this line practically endless.
    EXPECT_FALSE(value_reaches_container(tail, A({})));

    // Shared parts: a chain of diamonds, 2^60 paths over 180 parts.
    Value top = A({target});
    // Each round adds three arrays: `side`, the unnamed one beside it, and the new top that holds
    // both. Both sides lead to the old top, so 60 rounds give 180 arrays and double the paths 60
    // times.
    for (int i = 0; i < 60; ++i) {
        Value side = A({top});
        top = A({side, A({top})});
    }
    EXPECT_TRUE(value_reaches_container(top, target));
    EXPECT_FALSE(value_reaches_container(top, A({})));
}

TEST(ValueGraph, BoundedCycleTestStopsUndecided) {
    Value target = A({});
    Value chain = A({target});
    // Nine more arrays around the first make ten, with the target inside the innermost.
    for (int i = 0; i < 9; ++i) chain = A({chain});  // target 10 parts down
    // The last argument limits how many parts may be entered. Ten arrays suffice, because the
    // target is recognised when met and need not be entered. With a limit of nine the walk stops
    // before the innermost array, and nullopt means undecided, which must not be read as false.
    EXPECT_EQ(value_reaches_container_within(chain, target, 10), std::optional<bool>(true));
    EXPECT_EQ(value_reaches_container_within(chain, target, 9), std::nullopt);
    // Another target: the old one is entered too, 11 parts in all.
    EXPECT_EQ(value_reaches_container_within(chain, A({}), 11), std::optional<bool>(false));
    EXPECT_EQ(value_reaches_container_within(chain, A({}), 10), std::nullopt);
    // Leaves and the target itself need no entered part.
    EXPECT_EQ(value_reaches_container_within(I(1), target, 0), std::optional<bool>(false));
    EXPECT_EQ(value_reaches_container_within(target, target, 0), std::optional<bool>(true));
}

TEST(ValueGraph, SizeEstimateCountsSharedPartsOnce) {
    const std::uint64_t slot = sizeof(Value);
    Value text = S("abcd");
    Value arr = A({text, text});
    // Spare capacity could otherwise enter the estimate; after shrinking, two items are expected
    // to take two slots.
    arr.as_array().items.shrink_to_fit();
    VisitedSets visited = visited_sets_new();
    // Two slots, plus the four bytes of "abcd" once for each place that holds it, 2 x 4 = 8. Text
    // is thus counted by use, while containers are counted once per visited set.
    EXPECT_EQ(value_estimated_bytes(arr, visited), 2 * slot + 8);
    // Same array again in the same estimate: already counted.
    EXPECT_EQ(value_estimated_bytes(arr, visited), 0u);

    Value twice = A({arr, arr});
    twice.as_array().items.shrink_to_fit();
    VisitedSets fresh;
    // The outer array has two slots of its own. The inner array, 2 slots + 8, is added for the
    // first item and skipped for the second.
    EXPECT_EQ(value_estimated_bytes(twice, fresh), 2 * slot + (2 * slot + 8));

    ObjectMap map;
    map.set("key", I(1));
    map.reserve(1);
    Value obj = value_object_from_map(std::move(map));
    VisitedSets v2;
    // Objects are counted by the capacity of their map, not by its size, hence the reserve above.
    // The key "key" adds 3 bytes, and the integer adds nothing beyond its entry.
    EXPECT_EQ(value_estimated_bytes(obj, v2), obj.as_object().map.capacity() * sizeof(ObjectMap::Entry) + 3);

    auto cell = make_ref<CellObject>(S("xy"));
    auto chunk = make_ref<Chunk>();
    Value c1 = Value::closure(make_ref<ClosureObject>(chunk, std::vector<Ref<CellObject>>{cell}, 0));
    // Captures the same cell as the closure before it, plus a null one, which must add nothing to
    // the estimate.
    Value c2 = Value::closure(make_ref<ClosureObject>(chunk, std::vector<Ref<CellObject>>{cell, nullptr}, 0));
    // Closures of two runs of one chunk share it too.
    Value c3 = closure_of_run(chunk, make_ref<ActivationObject>(), 0);
    Value c4 = closure_of_run(chunk, make_ref<ActivationObject>(), 0);
    Value both = A({c1, c2, Value::function(chunk, 0), c3, c4});
    both.as_array().items.shrink_to_fit();
    VisitedSets v3;
    // Five slots for the array. The chunk counts once although all five values lead to it, and so
    // does the shared cell, with one slot and the 2 bytes of "xy". The activation objects add
    // nothing.
    EXPECT_EQ(value_estimated_bytes(both, v3), 5 * slot + chunk_memory_size(*chunk) + slot + 2);

    struct Case {
        Value v;
        std::uint64_t bytes;
    };
    // What remains is mostly text: "a+" and "im" make 4 bytes, and "push" with its receiver "abc"
    // makes 7. For the extension object the 7 letters of "Counter" count, but its three numbers do
    // not.
    const Case cases[] = {
        {Value::native_function("print"), 5},
        {value_bytes_from({1, 2, 3}), 3},
        {Value::regex(make_ref<RegexObject>(T("a+"), T("im"), nullptr)), 4},
        {bound("push", S("abc")), 7},
        {Value::extension_object(make_ref<ExtensionObjectHandle>(T("Counter"), 1, 2, 3)), 7},
        {I(1), 0},
        {Value::text_value(ValueKind::Html, "<b>"), 0},
        {Value::iterator(make_ref<IteratorObject>(IterCount{})), 0},
    };
    for (const auto& c : cases) {
        // A fresh set for each row keeps parts met in one row from being skipped in the next.
        VisitedSets v;
        EXPECT_EQ(value_estimated_bytes(c.v, v), c.bytes) << value_kind_name(c.v.kind());
    }
}

}  // namespace
}  // namespace qv
