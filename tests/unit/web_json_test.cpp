// The JSON conversions of the session and the request object.
#include <gtest/gtest.h>

#include <cmath>

#include "lang/value.h"
#include "lang/value_text.h"
#include "net/web/web_json.h"

namespace qv {
namespace {

TEST(WebJson, ValuesToJson) {
    // The keys go in as `b`, then `a`, and come out sorted, so the text does not depend on the
    // order of insertion. NaN has no JSON form and becomes null.
    Value object = Value::new_object();
    object.as_object().map.set("b", Value::integer(1));
    object.as_object().map.set("a", Value::number(NAN));
    EXPECT_EQ(web_value_to_json(object), R"({"a":null,"b":1})");
    EXPECT_EQ(web_value_to_json(Value::number(INFINITY)), "null");
    EXPECT_EQ(web_value_to_json(Value::empty()), "null");
    EXPECT_EQ(web_value_to_json(Value::string("x\"y")), R"("x\"y")");
    // A kind JSON has no form for is its display text.
    const Value bytes = Value::bytes(make_ref<BytesObject>(std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(web_value_to_json(bytes), "\"" + value_to_string(bytes) + "\"");
}

TEST(WebJson, JsonToValues) {
    EXPECT_EQ(value_to_string(web_json_to_value(R"({"b": 1, "a": [true, null, 2.5, "s"]})").value()),
              value_to_string(web_json_to_value(R"({"a": [true, null, 2.5, "s"], "b": 1})").value()));
    // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so it is read as a
    // float. 9223372036854775807, 2^63 - 1, is the largest that fits and stays an integer.
    const Value big = web_json_to_value("18446744073709551615").value();
    EXPECT_TRUE(big.is_float());
    EXPECT_TRUE(web_json_to_value("9223372036854775807").value().is_int());
    EXPECT_FALSE(web_json_to_value("{"));
    // Text left after the first complete value is an error.
    EXPECT_FALSE(web_json_to_value("1 2"));
}

}  // namespace
}  // namespace qv
