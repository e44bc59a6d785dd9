// The md5 value's state: RFC 1321's test suite, written whole and in
// pieces, and copies that go on independently.
#include <gtest/gtest.h>

#include <string>

#include "libs/md5/md5_module.h"

namespace qv {
namespace {

Value md5_of(std::string_view text) { return Value::md5(md5_written(*md5_initial_state(), text)); }

std::string call(const Value& receiver, std::string_view name, std::vector<Value> args = {}) {
    auto r = md5_call(receiver, name, args);
    if (!r) return "error: " + r.error();
    return std::string(value_type_name(*r)) + " " + value_to_string(*r);
}

TEST(Md5State, Rfc1321TestSuite) {
    struct Case {
        const char* data;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        const std::string data = c.data;
        EXPECT_EQ(md5_of(data).as_md5().hex_digest(), c.digest) << data;
        // Written in two pieces at every split point, across the 64-byte block.
        for (std::size_t split = 0; split <= data.size(); ++split) {
            Ref<Md5Object> head = md5_written(*md5_initial_state(), std::string_view(data).substr(0, split));
            Ref<Md5Object> whole = md5_written(*head, std::string_view(data).substr(split));
            ASSERT_EQ(whole->hex_digest(), c.digest) << data << " split at " << split;
        }
    }
}

TEST(Md5State, WritingLeavesTheReceiverAsItWas) {
    Value start = md5_of("ab");
    EXPECT_EQ(call(start, "write", {Value::string("c")}), "Md5 900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(call(start, "ok"), "String 187ef4436122d1cc2f40dc2b92f0eba0");  // md5("ab")
    EXPECT_EQ(call(start, "ok"), "String 187ef4436122d1cc2f40dc2b92f0eba0");
    // A copy made by clone() goes on by itself.
    Ref<Md5Object> copy = start.as_md5().clone();
    Ref<Md5Object> longer = md5_written(*copy, "c");
    EXPECT_EQ(copy->hex_digest(), "187ef4436122d1cc2f40dc2b92f0eba0");
    EXPECT_EQ(longer->hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
    // Data is written as its display text: the Int 12 as "12".
    EXPECT_EQ(call(md5_of(""), "write", {Value::integer(12)}), call(md5_of("12"), "write"));
    EXPECT_EQ(call(start, "digest"), "error: md5 has no method `digest`");
}

}  // namespace
}  // namespace qv
