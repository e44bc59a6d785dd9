/*
 * Adapts the workspace, credential and data functions to the dispatcher, which deals in JSON text.
 * A handler reads the arguments it needs by their page-side names, stops at the first one that
 * fails, calls the matching function and turns its result into JSON. Handlers capture a plain
 * pointer to the shared state, a shared pointer to the application name function, or both. The
 * state must therefore outlive the dispatcher's calls, while the name function lives as long as a
 * handler holds it.
 */
#include "app/commands/production_commands.h"

#include <boost/json.hpp>

#include "app/commands/credentials.h"
#include "app/commands/data_cleanup.h"
#include "app/commands/data_store.h"
#include "app/commands/workspaces.h"

namespace qv {

namespace {

// Passes a failure on unchanged and serialises a success. A bool is written out by hand as true or
// false; other types go through a to_json overload chosen by their type. The branch is settled at
// compile time, so no to_json for bool has to exist.
template <class T>
Result<std::string> answer(Result<T> result) {
    if (!result) return fail(std::move(result).error());
    if constexpr (std::is_same_v<T, bool>)
        return std::string(result.value() ? "true" : "false");
    else
        return boost::json::serialize(to_json(result.value()));
}

// A command without a result still owes the page valid JSON, so success becomes the text null.
Result<std::string> answer_null(Result<void> result) {
    if (!result) return fail(std::move(result).error());
    return std::string("null");
}

// The secret as the page sent it, read in place: the failure never quotes
// the value, whatever its type.
Result<std::string_view> secret_argument(const CommandArgs& args) {
    auto member = args.member("secret");
    if (!member) return fail(std::move(member).error());
    if (!member.value()->is_string()) {
        const boost::json::kind kind = member.value()->kind();
        // Strings were ruled out above, so the kinds left for the last branch are the signed,
        // unsigned and floating-point numbers.
        const char* what = kind == boost::json::kind::null      ? "null"
                           : kind == boost::json::kind::bool_   ? "a boolean"
                           : kind == boost::json::kind::array   ? "a sequence"
                           : kind == boost::json::kind::object  ? "a map"
                                                                : "a number";
        return fail(args.invalid("secret", std::string("invalid type: ") + what + ", expected a string"));
    }
    const boost::json::string& text = member.value()->get_string();
    // The view borrows the bytes of the JSON string, so it must be used while the arguments are
    // alive. The credential_store handler does so within its own call.
    return std::string_view(text.data(), text.size());
}

// Declares `var` as a Result in the handler's scope and returns from the handler if it failed,
// which is why later lines may call value() unchecked. It expands to two statements, so it cannot
// be the unbraced body of an if, and the enclosing function must return a Result.
#define QV_ARG(var, expr)                                   \
    auto var = (expr);                                      \
    if (!var) return fail(std::move(var).error())

}  // namespace

void register_production_commands(CommandDispatcher& dispatcher, ProductionState& state, AppDataName app_data_name) {
    ProductionState* s = &state;
    // Shared ownership lets the handlers use one name function after this call has returned.
    auto name = std::make_shared<AppDataName>(std::move(app_data_name));
    // Registers a body that answers before it returns. `add` itself captures by reference and is
    // used only during this call; the handler it stores owns its body by value and must not refer
    // to locals.
    const auto add = [&](std::string_view command, std::function<Result<std::string>(const CommandArgs&)> body) {
        dispatcher.set_handler(command, immediate([body = std::move(body)](const CommandCall& call) { return body(call.args); }));
    };

    add("workspace_open", [s](const CommandArgs& args) -> Result<std::string> {
        QV_ARG(root, args.text("root"));
        return answer(workspace_open(*s, root.value()));
    });
    add("workspace_close", [s](const CommandArgs& args) -> Result<std::string> {
        QV_ARG(id, args.text("workspaceId"));
        return answer(workspace_close(*s, id.value()));
    });
    add("workspace_list", [s](const CommandArgs& args) -> Result<std::string> {
        QV_ARG(id, args.text("workspaceId"));
        QV_ARG(relative, args.text("relative"));
        QV_ARG(recursive, args.boolean("recursive"));
        return answer(workspace_list(*s, id.value(), relative.value(), recursive.value()));
    });
    add("workspace_read", [s](const CommandArgs& args) -> Result<std::string> {
        QV_ARG(id, args.text("workspaceId"));
        QV_ARG(relative, args.text("relative"));
        QV_ARG(max_bytes, args.u64("maxBytes"));
        return answer(workspace_read(*s, id.value(), relative.value(), max_bytes.value()));
    });
    add("workspace_atomic_write", [s](const CommandArgs& args) -> Result<std::string> {
        QV_ARG(id, args.text("workspaceId"));
        QV_ARG(relative, args.text("relative"));
        QV_ARG(content, args.text("content"));
        // Read as optional, unlike the other arguments, and handed on as it came, so
        // workspace_atomic_write decides what a missing hash means.
        QV_ARG(expected, args.optional_text("expectedSha256"));
        return answer(workspace_atomic_write(*s, id.value(), relative.value(), content.value(), expected.value()));
    });
    add("credential_store", [name](const CommandArgs& args) -> Result<std::string> {
        QV_ARG(id, args.text("credentialId"));
        // Goes through secret_argument instead of args.text so that a wrong type is reported by
        // its kind alone.
        QV_ARG(secret, secret_argument(args));
        return answer_null(credential_store(*name, id.value(), secret.value()));
    });
    add("credential_has", [name](const CommandArgs& args) -> Result<std::string> {
        QV_ARG(id, args.text("credentialId"));
        return answer(credential_has(*name, id.value()));
    });
    add("credential_delete", [name](const CommandArgs& args) -> Result<std::string> {
        QV_ARG(id, args.text("credentialId"));
        return answer(credential_delete(*name, id.value()));
    });
    add("data_store", [name](const CommandArgs& args) -> Result<std::string> {
        QV_ARG(key, args.text("key"));
        QV_ARG(value, args.value("value"));
        return answer_null(data_store(*name, key.value(), value.value()));
    });
    add("data_load", [name](const CommandArgs& args) -> Result<std::string> {
        QV_ARG(key, args.text("key"));
        // The loaded value is already a JSON value, so it is serialised directly and needs no
        // to_json.
        auto value = data_load(*name, key.value());
        if (!value) return fail(std::move(value).error());
        return boost::json::serialize(value.value());
    });
    // Clean-up takes two commands. Both get the same state, which has room for one pending ticket,
    // and the confirming command also passes on the token the page sends.
    add("data_cleanup_prepare", [s, name](const CommandArgs&) -> Result<std::string> {
        return answer(data_cleanup_prepare(*s, *name));
    });
    add("data_cleanup_confirm", [s, name](const CommandArgs& args) -> Result<std::string> {
        QV_ARG(token, args.text("confirmToken"));
        return answer(data_cleanup_confirm(*s, *name, token.value()));
    });
}

}  // namespace qv

#undef QV_ARG
