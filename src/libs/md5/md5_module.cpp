// Methods of the md5 value and its global constructor.
#include <string>

#include "libs/md5/md5_module.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

// What a script writes: the UTF-8 bytes of the value's display text.
Ref<Md5Object> written(const Md5Object& state, const Value& data) {
    if (data.is_string()) return md5_written(state, data.text());
    return md5_written(state, value_to_string(data));
}

}  // namespace

Result<Value> md5_call(const Value& receiver, std::string_view name, const std::vector<Value>& args) {
    if (name == "ok") {
        std::string digest = receiver.as_md5().hex_digest();
        if (digest.empty()) return fail("md5.ok() could not finish the digest");
        return Value::string(digest);
    }
    if (name == "write") {
        // Without data the new value has the receiver's state; sharing it is
        // as good as a copy, since a shared state is cloned before a change.
        if (args.empty()) return receiver;
        return Value::md5(written(receiver.as_md5(), args[0]));
    }
    return fail("md5 has no method `" + std::string(name) + "`");
}

CallResult md5_method(Vm& vm, const Chunk&, const Value& receiver, std::string_view name, std::vector<Value>& args,
                      std::uint64_t pc) {
    return method_text_result(vm, md5_call(receiver, name, args), pc);
}

CallResult builtin_md5(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    Ref<Md5Object> state = md5_initial_state();
    if (!args.empty()) state = written(*state, args[0]);
    return Value::md5(std::move(state));
}

void register_md5(Registry& r) {
    r.add_module("md5", ValueKind::Md5, builtin_md5, md5_method);
}

}  // namespace qv
