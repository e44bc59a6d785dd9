/*
 * Checks how a Value shares, clears and names what it holds, and how ObjectMap keeps its entries
 * in order. Values of many kinds are built through the test_values helpers and observed from
 * outside, by type name, identity, reference count and rendered text. The map tests insert,
 * replace and remove keys, then read the result back by key, by position, by iteration and as
 * JSON, since these views must agree. Tests share no state, but inside a test the steps build on
 * each other: later counts and positions depend on the copies, moves and removals before them.
 */
#include <gtest/gtest.h>

#include <limits>

#include "libs/ffi/ffi_handles.h"
#include "lang/chunk.h"
#include "lang/value.h"
#include "value_test_support.h"

namespace qv {
namespace {

using namespace test_values;

// The type name is coarser than the kind. Plain objects and instances both report "Object", and
// six ways of making a callable all report "Fn". An extension object instead reports the name
// stored in its handle, here "Counter".
TEST(ValueModel, LayoutAndTypeNames) {
    // Checked at compile time, so a member that enlarges Value breaks the build before a test can
    // run.
    static_assert(sizeof(Value) == 16);
    Ref<HeapObject> chunk(new HeapObject());
    struct Case {
        Value v;
        std::string_view name;
    };
    const Case cases[] = {
        {Value::null(), "Null"},
        {Value::empty(), "Empty"},
        {I(1), "Int"},
        {Value::number(1.5), "Float"},
        {Value::boolean(true), "Bool"},
        {S("x"), "String"},
        {value_bytes_from({}), "Bytes"},
        {A({}), "Array"},
        {Value::new_object(), "Object"},
        {Value::instance(make_ref<InstanceObject>()), "Object"},
        {Value::local_function(0), "Fn"},
        {Value::function(chunk, 0), "Fn"},
        {closure_over(chunk, 0), "Fn"},
        {Value::native_function("print"), "Fn"},
        {Value::extension_function(make_ref<ExtensionFunctionObject>(T("f"), 1, 1)), "Fn"},
        {bound("push", A({})), "Fn"},
        {Value::extension_object(make_ref<ExtensionObjectHandle>(T("Counter"), 1, 2, 3)), "Counter"},
        {Value::ffi(FfiKind::Module), "Ffi"},
        {Value::ffi(FfiKind::Library, make_ref<FfiLibraryHandle>()), "FfiLibrary"},
        {Value::ffi(FfiKind::Pointer, make_ref<FfiPointerHandle>()), "FfiPointer"},
        {Value::ffi(FfiKind::Buffer, make_ref<FfiBufferHandle>()), "FfiBuffer"},
        {Value::class_value(make_ref<ClassObject>()), "Class"},
        {Value::date(make_ref<DateObject>()), "Date"},
        {Value::text_value(ValueKind::Fs, "/"), "Fs"},
        {Value::module(ValueKind::QV), "QV"},
        {Value::service(ValueKind::MysqlTransaction, make_ref<FakeService>("")), "MysqlTransaction"},
        {net(ValueKind::UdpSocket, "a", 1), "UdpSocket"},
        {Value::iterator(make_ref<IteratorObject>()), "Iterator"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_type_name(c.v), c.name) << value_kind_name(c.v.kind());
    EXPECT_EQ(value_kind_name(ValueKind::BoundMethod), "BoundMethod");
    // Pins the number as well as the name: inserting or dropping an enumerator ahead of
    // BoundMethod fails here.
    EXPECT_EQ(static_cast<int>(ValueKind::BoundMethod), 45);
}

TEST(ValueModel, CopiesShareTextAndContainers) {
    Value s = S("shared text");
    Value copy = s;
    EXPECT_EQ(copy.identity(), s.identity());  // no bytes copied
    EXPECT_EQ(s.text_object().ref_count(), 2u);

    Value arr = A({I(1)});
    Value alias = arr;
    // The push goes through alias, yet arr must show both items, because copying an array value
    // copies the reference and not the items.
    alias.as_array().items.push_back(I(2));
    EXPECT_EQ(value_to_string(arr), "[1,2]");

    // A move hands its reference over: copy turns null and the count stays at 2, now held by s and
    // moved.
    Value moved = std::move(copy);
    EXPECT_TRUE(copy.is_null());
    EXPECT_EQ(s.text_object().ref_count(), 2u);
}

TEST(ValueModel, ClearedValuesAreEmptyWhateverTheyHeld) {
    // A cleared register keeps its old payload bits; nothing may tell it
    // from a fresh Empty.
    Value text = S("held");
    int mark_target = 0;
    // Copying text into the array raises its count to 2, which the last check expects back at 1.
    Value cases[] = {I(-7), Value::number(2.5), Value::boolean(true), text, Value::local_function(3),
                     Value::method_mark(9, &mark_target)};
    // Iterates by reference; clearing loop copies would leave the array's reference to the text in
    // place.
    for (Value& v : cases) {
        v.clear_to_empty();
        EXPECT_TRUE(v.is_empty());
        EXPECT_FALSE(v.is_method_mark());
        EXPECT_EQ(v.heap(), nullptr);
        EXPECT_TRUE(value_structural_equal(v, Value::empty()));
        EXPECT_TRUE(value_equals(v, Value::empty()));
        EXPECT_EQ(value_type_name(v), "Empty");
        EXPECT_EQ(value_to_string(v), value_to_string(Value::empty()));
        const Value copy = v;
        EXPECT_TRUE(copy.is_empty());
    }
    EXPECT_EQ(text.text_object().ref_count(), 1u);  // the cleared copy let go
}

TEST(ValueModel, Md5CopiesGoOnIndependently) {
    auto state = make_ref<FakeMd5>();
    state->data = "ab";
    Value a = Value::md5(state);
    Value b = a;
    // The cast works only if unshare clones the concrete FakeMd5 and not just its Md5Object base.
    // The append must reach b's own state, leaving a at "ab".
    static_cast<FakeMd5&>(b.unshare<Md5Object>()).data += "c";
    EXPECT_EQ(value_to_string(a), "ab");
    EXPECT_EQ(value_to_string(b), "abc");
    // Unshared already: writes in place.
    Md5Object* before = &b.as_md5();
    b.unshare<Md5Object>();
    EXPECT_EQ(&b.as_md5(), before);

    Value c = a;
    // A copy is structurally unequal to its source even though both render as "ab"; comparing the
    // value with itself is still true.
    EXPECT_FALSE(value_structural_equal(a, c));
    EXPECT_TRUE(value_structural_equal(a, a));
}

TEST(ValueModel, ObjectMapKeepsInsertionOrder) {
    // Enough keys to use the hash index, then removal and replacement.
    ObjectMap map;
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(map.set("k" + std::to_string(i), I(i)));
    // set returns true for a new key and false for a replacement. Replacing k5 changes its value
    // but leaves it at position 5.
    EXPECT_FALSE(map.set("k5", I(500)));
    EXPECT_EQ(*map.index_of("k5"), 5u);
    EXPECT_EQ(map.find("k5")->as_int(), 500);
    ASSERT_TRUE(map.remove("k3"));
    EXPECT_FALSE(map.remove("k3"));
    EXPECT_EQ(map.size(), 19u);
    // Removing k3 closes the gap: k4 moves from 4 to 3 and k19 from 19 to 18. Setting k3 again
    // counts as a new key, so it lands last, at position 19.
    EXPECT_EQ(map.key_at(3)->view(), "k4");
    EXPECT_EQ(*map.index_of("k19"), 18u);
    EXPECT_EQ(map.find("k3"), nullptr);
    EXPECT_TRUE(map.set("k3", I(3)));
    EXPECT_EQ(map.key_at(19)->view(), "k3");

    ObjectMap copy = map;
    copy.remove("k0");
    EXPECT_EQ(*map.index_of("k1"), 1u);
    EXPECT_EQ(*copy.index_of("k1"), 0u);

    ObjectMap small;
    small.set("b", I(1));
    small.set("a", I(2));
    small.set("c", I(3));
    small.remove("b");
    EXPECT_EQ(value_to_json(value_object_from_map(small)), R"({"a":2,"c":3})");
}

TEST(ValueModel, ObjectMapRemovalsLeaveOrderAndPositionsRight) {
    // Removals from an indexed map, read back by key, by position, through
    // copies and moves made while removed entries are still pending.
    ObjectMap map;
    for (int i = 0; i < 100; ++i) map.set("k" + std::to_string(i), I(i));
    for (int i = 0; i < 100; i += 2) {
        ASSERT_TRUE(map.remove("k" + std::to_string(i)));
        ASSERT_EQ(map.find("k" + std::to_string(i + 1))->as_int(), i + 1);
        // After the pass for i, i/2 + 1 keys are gone: i = 0 leaves 99 and i = 98 leaves 50.
        // Removing k1 next gives the 49 expected below.
        ASSERT_EQ(map.size(), 99u - static_cast<std::size_t>(i / 2));
    }
    EXPECT_TRUE(map.remove("k1"));
    ObjectMap copy = map;
    ObjectMap moved = std::move(map);
    EXPECT_EQ(map.size(), 0u);  // NOLINT: a moved-from map is empty
    EXPECT_TRUE(map.set("x", I(1)));
    EXPECT_EQ(map.size(), 1u);
    for (ObjectMap* m : {&copy, &moved}) {
        ASSERT_EQ(m->size(), 49u);
        EXPECT_EQ(m->key_at(0)->view(), "k3");
        // The survivors are the odd keys k3 to k99, so k99 sits at 48 and position 1 holds k5.
        EXPECT_EQ(*m->index_of("k99"), 48u);
        EXPECT_EQ(m->value_at(1).as_int(), 5);
        std::size_t n = 0;
        // Counts just the entries that have a key, so the total must match size().
        for (const auto& entry : *m) n += entry.key ? 1 : 0;
        EXPECT_EQ(n, 49u);
    }
    // Emptied from the back and from the front, then filled again.
    while (!moved.empty()) moved.remove(moved.key_at(moved.size() - 1)->view());
    // Refilling checks that the emptied map kept no stale positions that could misplace the new
    // keys.
    for (int i = 0; i < 20; ++i) moved.set("n" + std::to_string(i), I(i));
    for (int i = 0; i < 19; ++i) moved.remove("n" + std::to_string(i));
    EXPECT_EQ(value_to_json(value_object_from_map(moved)), R"({"n19":19})");
}

}  // namespace
}  // namespace qv
