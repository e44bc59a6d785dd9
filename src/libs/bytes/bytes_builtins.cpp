// The `bytes` and `base64` built-ins.
#include "libs/bytes/bytes_module.h"
#include "libs/bytes/bytes_support.h"
#include "vm/registry.h"

namespace qv {
namespace {

using ByteResult = Result<std::vector<std::uint8_t>>;

// Checked before the copy is made, so an oversized text is never copied.
ByteResult text_bytes(std::string_view text) {
    // The limit helper's own error is passed on unchanged; builtin_bytes adds the script position.
    if (auto ok = bytes_check_limit(text.size(), "bytes"); !ok) return fail(std::move(ok).error());
    const auto bytes = text_as_bytes(text);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// An Object names its encoding by key; the first of hex, base64, text and
// data that it has decides.
ByteResult object_bytes(const MapObject& object) {
    const ObjectMap& map = object.map;
    if (const Value* hex = map.find("hex")) return bytes_from_hex(value_to_string(*hex));
    // This mode is the object's own key, handed over as a pointer that is null when the key is
    // absent.
    if (const Value* base64 = map.find("base64")) return bytes_from_base64(value_to_string(*base64), map.find("mode"));
    if (const Value* text = map.find("text")) {
        return text_bytes(value_to_string(*text));
    }
    if (const Value* data = map.find("data")) return value_to_bytes_checked(*data, "bytes");
    // An object with none of the four keys gives an empty byte string, not an error.
    return std::vector<std::uint8_t>();
}

// Without a mode the kind of data decides; with one, an object's keys are not consulted. The hex
// and Base64 modes accept strings only, while the text modes take the display text of other kinds:
// the number 123 gives the bytes 31 32 33.
ByteResult bytes_for(const Value& data, std::string_view mode) {
    if (mode.empty()) {
        if (data.is_string()) return text_bytes(data.text());
        if (data.is_object()) return object_bytes(data.as_object());
        return value_to_bytes_checked(data, "bytes");
    }
    if (data.is_string()) {
        if (mode == "hex") return bytes_from_hex(data.text());
        if (mode == "base64") return bytes_from_base64_named(data.text(), std::nullopt);
        if (mode == "base64_url") return bytes_from_base64_named(data.text(), "url_safe");
        if (mode == "utf8" || mode == "text") return text_bytes(data.text());
    } else if (mode == "utf8" || mode == "text") {
        return text_bytes(value_to_string(data));
    }
    return fail("bytes: unsupported mode `" + std::string(mode) + "`");
}

}  // namespace

CallResult builtin_bytes(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    if (args.empty()) return value_bytes_from({});
    // An Empty second argument has no display text, so it counts as no mode. A null one reads
    // "null" and is refused as unsupported.
    const std::string mode = args.size() > 1 ? value_to_string(args[1]) : std::string();
    auto bytes = bytes_for(args[0], mode);
    // The helpers know nothing of the script, so their errors get the call's pc here.
    if (!bytes) return fail(vm.runtime_error(std::move(bytes).error(), pc));
    auto value = value_from_byte_vec(std::move(bytes).value());
    if (!value) return fail(vm.runtime_error(std::move(value).error(), pc));
    return std::move(value).value();
}

CallResult builtin_base64(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    return text_module_value(ValueKind::Base64, args);
}

}  // namespace qv
