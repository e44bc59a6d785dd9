// Object methods called directly, for what a script cannot observe: a
// refused update leaves the receiver exactly as it was.
#include <gtest/gtest.h>

#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "vm/methods.h"

namespace qv {
namespace {

Value object_of(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    ObjectMap map;
    for (const auto& [k, v] : entries) map.set(k, v);
    return value_object_from_map(std::move(map));
}

TEST(ObjectMethods, RefusedUpdateLeavesTheReceiverUnchanged) {
    Parser parser(SourceName("<test>"), "", tokenize(""));
    auto program = parser.parse_program();
    ASSERT_TRUE(program.ok());
    auto chunk = compile_program(Compiler::for_path_str("<test>", "."), *program);
    ASSERT_TRUE(chunk.ok());
    Vm vm;

    Value receiver = object_of({{"a", Value::integer(1)}, {"b", Value::integer(2)}});
    const std::string before = value_to_json(receiver);
    struct Case {
        std::string label;
        std::vector<Value> args;
    };
    std::vector<Case> cases;
    // The offending entry comes after harmless ones, in the same and in an earlier argument.
    cases.push_back({"itself", {object_of({{"a", Value::integer(9)}, {"c", Value::integer(3)}, {"me", receiver}})}});
    cases.push_back({"nested", {object_of({{"b", Value::integer(8)}}),
                                object_of({{"d", value_array_from({Value::integer(0), receiver})}})}});
    for (auto& c : cases) {
        auto result = object_method(vm, **chunk, receiver, "update", c.args, 0);
        ASSERT_FALSE(result.ok()) << c.label;
        EXPECT_EQ(result.error().message, "object update() cannot write values that would form a circular reference")
            << c.label;
        EXPECT_FALSE(result.error().thrown_value.has_value()) << c.label;
        EXPECT_EQ(value_to_json(receiver), before) << c.label;
    }
}

}  // namespace
}  // namespace qv
