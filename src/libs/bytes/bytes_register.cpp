#include "libs/bytes/bytes_module.h"
#include "vm/members.h"
#include "vm/registry.h"

namespace qv {
namespace {

// A name that reads as an index is the byte there (Empty beyond the end);
// the method names give methods; anything else is Empty.
std::optional<Result<Value>> read_bytes_member(const Vm&, const Value& receiver, std::string_view name,
                                               bool through_this) {
    if (auto i = member_index(name)) {
        const auto& data = receiver.as_bytes().data;
        return *i < data.size() ? Value::integer(data[*i]) : Value::empty();
    }
    return bytes_has_method(name) ? method_reference(receiver, name, through_this) : Value::empty();
}

}  // namespace

void register_bytes(Registry& r) {
    r.add_global("bytes", builtin_bytes);
    r.add_global("base64", builtin_base64);
    KindEntry& bytes = r.add_kind(ValueKind::Bytes, "bytes");
    bytes.read_member = read_bytes_member;
    bytes.fallback = bytes_module_call;
    r.add_family(ValueKind::Base64, "base64", base64_module_call);
}

}  // namespace qv
