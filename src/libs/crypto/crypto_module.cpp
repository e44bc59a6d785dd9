// Methods of the crypto value. Digests are of the held text's UTF-8 bytes;
// the HMAC key is the display text of the argument.
#include "libs/crypto/crypto_module.h"

#include <string>

#include "libs/crypto/digests.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

// A failure of the library or the random source names the method.
Result<Value> string_result(std::string_view name, Result<std::string> text) {
    // The error text is put behind the method's name, giving for example "crypto.sha256() failed:
    // " and then the reason.
    if (!text) return fail("crypto." + std::string(name) + "() failed: " + text.error());
    return Value::string(*text);
}

// The receiver's text is the message and the first argument is the key; further arguments are
// ignored. `name` is used for error messages alone, while `kind` selects the hash.
Result<Value> hmac(ShaKind kind, std::string_view name, std::string_view text, const std::vector<Value>& args) {
    // A missing key is an error and is not treated as an empty one, which an explicit empty text
    // may still supply.
    if (args.empty()) return fail("crypto." + std::string(name) + "() missing 1 argument");
    // A string key is passed as a view of its own text; other kinds need a temporary text, which
    // lives until the call has finished.
    if (args[0].is_string()) return string_result(name, hmac_hex(kind, args[0].text(), text));
    return string_result(name, hmac_hex(kind, value_to_string(args[0]), text));
}

}  // namespace

// Names must match exactly, including case. "uuid" does not use the held text, and "to_string"
// gives that text back.
Result<Value> crypto_call(const Value& receiver, std::string_view name, const std::vector<Value>& args) {
    const std::string_view text = receiver.text();
    if (name == "sha256") return string_result(name, sha_hex(ShaKind::Sha256, text));
    if (name == "sha512") return string_result(name, sha_hex(ShaKind::Sha512, text));
    if (name == "hmac_sha256") return hmac(ShaKind::Sha256, name, text, args);
    if (name == "hmac_sha512") return hmac(ShaKind::Sha512, name, text, args);
    if (name == "uuid") return string_result(name, uuid_v4_text());
    if (name == "to_string") return Value::string(receiver.text_ref());
    return fail("crypto has no method `" + std::string(name) + "`");
}

CallResult crypto_module_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                              std::vector<Value>& args, std::uint64_t pc) {
    return method_text_result(vm, crypto_call(receiver, name, args), pc);
}

CallResult builtin_crypto(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    return text_module_value(ValueKind::Crypto, args);
}

void register_crypto(Registry& r) {
    // Ties the global's constructor and the method dispatcher to the same value kind, so values
    // made by builtin_crypto reach crypto_module_call.
    r.add_module("crypto", ValueKind::Crypto, builtin_crypto, crypto_module_call);
}

}  // namespace qv
