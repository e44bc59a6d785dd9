// The production commands as a page reaches them: arguments by their
// camelCase keys and answers as JSON records in their order.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/commands/production_commands.h"
#include "production_test_support.h"

namespace qv {
namespace {

// Runs the commands the way a page would: each test hands JSON argument text to a dispatcher and
// compares the text that comes back. The fixture gives every test its own temporary home, state
// and dispatcher, registered under one fixed data name, so nothing stored by one test is seen by
// the next. `call` is the single way in, and it turns success and failure into one string so that
// a table row can expect either.
class ProductionCommands : public testing::TempHome {
protected:
    void SetUp() override {
        // The base goes first because it makes the temporary folder and points the data variables
        // at it, before any command can look for a data folder.
        TempHome::SetUp();
        register_production_commands(dispatcher, state, testing::fixed_data_name("com.example.notes"));
    }

    // The answer's text, with "!" before a failure's.
    std::string call(std::string_view name, const std::string& args) {
        // A command that gives no answer leaves "(none)", which matches no expected text. The
        // responder writes through a reference to this local, so the answer has to come before
        // `call` returns.
        std::string out = "(none)";
        CommandResponder responder([&](bool ok, std::string text) { out = (ok ? "" : "!") + text; });
        EXPECT_TRUE(dispatcher.invoke(name, boost::json::parse(args), "main", responder));
        return out;
    }

    // Declared ahead of the dispatcher and so destroyed after it, since the registered commands
    // were given this state.
    ProductionState state;
    CommandDispatcher dispatcher;
};

TEST_F(ProductionCommands, WorkspaceRoundTrip) {
    testing::write_text(home + "/ws/a.txt", "hi");
    const std::string opened = call("workspace_open", R"({"root":")" + home + R"(/ws"})");
    const boost::json::object open = boost::json::parse(opened).as_object();
    ASSERT_EQ(open.size(), 2u) << opened;
    EXPECT_EQ(open.begin()->key(), "workspace_id");
    EXPECT_EQ(open.at("root").as_string(), home + "/ws");
    const std::string id(open.at("workspace_id").as_string());
    // Both a.txt and b.txt hold the two bytes "hi", so the read and the write must report the same
    // digest.
    const std::string sha_hi = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";
    const struct {
        std::string name;
        std::string args;
        std::string answer;
    } cases[] = {
        {"workspace_list", R"({"workspaceId":")" + id + R"(","relative":"","recursive":false})",
         R"([{"path":"a.txt","kind":"file","bytes":2}])"},
        {"workspace_read", R"({"workspaceId":")" + id + R"(","relative":"a.txt","maxBytes":10})",
         R"({"path":"a.txt","content":"hi","bytes":2,"sha256":")" + sha_hi + "\"}"},
        {"workspace_atomic_write",
         R"({"workspaceId":")" + id + R"(","relative":"b.txt","content":"hi","expectedSha256":null})",
         R"({"path":"b.txt","bytes":2,"sha256":")" + sha_hi + R"(","previous_sha256":null})"},
        {"workspace_read", R"({"workspaceId":")" + id + R"(","relative":"a.txt","maxBytes":-1})",
         "!invalid args `maxBytes` for command `workspace_read`: invalid value: integer `-1`, expected u64"},
        {"workspace_close", R"({"workspaceId":")" + id + R"("})", "true"},
        {"workspace_close", R"({"workspaceId":")" + id + R"("})", "false"},
    };
    // The rows share one workspace and depend on their order: the listing has to run before b.txt
    // is written, and the second close answers false because the first already removed the id.
    for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name;
}

TEST_F(ProductionCommands, DataAndCleanupAnswers) {
    EXPECT_EQ(call("data_store", R"({"key":"k","value":{"b":1,"a":[true]}})"), "null");
    // Member order survives the round trip: "b" still comes before "a".
    EXPECT_EQ(call("data_load", R"({"key":"k"})"), R"({"b":1,"a":[true]})");
    EXPECT_EQ(call("data_load", R"({"key":"none"})"), "null");
    const boost::json::object preview = boost::json::parse(call("data_cleanup_prepare", "{}")).as_object();
    std::vector<std::string> keys;
    for (const auto& member : preview) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"confirm_token", "categories", "total_files", "total_bytes", "boundary"}));
    // The one session file is the value stored above, whose compact text {"b":1,"a":[true]} is 18
    // bytes long.
    EXPECT_EQ(boost::json::serialize(preview.at("categories").as_array().at(1)), R"({"name":"sessions","files":1,"bytes":18})");
    // The prepare call has just issued a real token, so this refusal is about the token not
    // matching.
    EXPECT_EQ(call("data_cleanup_confirm", R"({"confirmToken":"forged"})"),
              "!Data cleanup confirmation ticket is invalid or expired");
}

TEST_F(ProductionCommands, ASecretIsNeverQuotedBack) {
    // The secret must be a JSON string. These are a number, a boolean, an array and an object, and
    // the type error may name the kind of value but not its content.
    for (const char* secret : {"12345678", "true", "[\"s3cr3t\"]", "{\"k\":\"s3cr3t\"}"}) {
        const std::string answer = call("credential_store", std::string(R"({"credentialId":"api","secret":)") + secret + "}");
        EXPECT_EQ(answer.rfind("!invalid args `secret` for command `credential_store`: invalid type: ", 0), 0u) << answer;
        EXPECT_EQ(answer.find("12345678"), std::string::npos);
        EXPECT_EQ(answer.find("s3cr3t"), std::string::npos);
    }
    EXPECT_EQ(call("credential_has", R"({"credentialId":"none"})"), "false");
}

}  // namespace
}  // namespace qv
