// Methods of the value the global `base64` makes: it holds a subject text,
// and the optional mode argument picks the Base64 variant.
#include "libs/bytes/bytes_module.h"
#include "libs/bytes/bytes_support.h"
#include "vm/calls_methods.h"

namespace qv {
namespace {

Result<Value> base64_call(const Value& receiver, std::string_view name, const std::vector<Value>& args) {
    const std::string_view subject = receiver.text();
    const Value* mode = args.empty() ? nullptr : &args[0];
    if (name == "encode") return Value::string(base64_encode(subject, base64_engine_for_mode(mode)));
    if (name == "decode") {
        auto decoded = base64_decode(subject, base64_engine_for_mode(mode));
        if (!decoded) return fail("base64 decoding failed: " + decoded.error());
        if (!utf8_is_valid(*decoded)) return fail("base64 decoding result is not a legal UTF-8 string");
        return Value::string(*decoded);
    }
    if (name == "to_string") return Value::string(receiver.text_ref());
    return fail("base64 has no method `" + std::string(name) + "`");
}

}  // namespace

CallResult base64_module_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                              std::vector<Value>& args, std::uint64_t pc) {
    return method_text_result(vm, base64_call(receiver, name, args), pc);
}

}  // namespace qv
