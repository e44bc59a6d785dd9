// The built-ins only a web request's script has: they fill the request's
// response control, from which the web server builds the response. Each
// fails before changing anything.
#include "vm/builtins.h"
#include "vm/capabilities.h"
#include "vm/registry.h"
#include "vm/web_response.h"

namespace qv {
namespace {

// The pointer is borrowed: vm.web_request keeps ownership, so callers use it within the one
// built-in call and do not store it. The name passed in serves the error text alone.
Result<WebResponseControl*, RuntimeError> response_control(const Vm& vm, std::string_view builtin, std::uint64_t pc) {
    if (!vm.web_request)
        return fail(vm.runtime_error(std::string(builtin) + "() can only be called in a web request", pc));
    return vm.web_request.get();
}

CallResult builtin_header(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    auto control = response_control(vm, "header", pc);
    if (!control) return fail(std::move(control).error());
    // With two or more arguments the first two are the name and value, whatever their kinds, and
    // the rest are ignored. The object form is considered just for a single argument.
    if (args.size() >= 2) {
        (*control)->set_header(value_to_string(args[0]), value_to_string(args[1]));
        return Value::boolean(true);
    }
    if (args.size() == 1 && args[0].is(ValueKind::Object)) {
        // Converted first, so a failure cannot leave half the headers set.
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& entry : args[0].as_object().map)
            headers.emplace_back(std::string(entry.key->view()), value_to_string(entry.value));
        for (auto& [name, value] : headers) (*control)->set_header(std::move(name), std::move(value));
        return Value::boolean(true);
    }
    return fail(vm.runtime_error("header() requires an object or key/value argument", pc));
}

// Setting status_set records that a status has been chosen, which redirect() respects:
// status_code(301) before redirect() keeps 301, and called after it, replaces the 302.
CallResult builtin_status_code(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    auto control = response_control(vm, "status_code", pc);
    if (!control) return fail(std::move(control).error());
    if (args.empty()) return fail(vm.runtime_error("status_code() requires status code parameter", pc));
    // The code stays in 64 bits until its range is checked. Narrowed to 16 bits first, 65736 would
    // wrap to 200 and pass.
    const std::int64_t code = value_to_int_lossy(args[0]);
    // The server sends interim answers (100 to 199) itself; as the response's
    // status one would end nothing, so they are out of range here.
    if (code < 200 || code > 999)
        return fail(vm.runtime_error("HTTP status code `" + std::to_string(code) + "` is outside the valid range", pc));
    (*control)->status_code = static_cast<std::uint16_t>(code);
    (*control)->status_set = true;
    return Value::boolean(true);
}

CallResult builtin_redirect(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    auto control = response_control(vm, "redirect", pc);
    if (!control) return fail(std::move(control).error());
    std::string url = args.empty() ? std::string() : value_to_string(args[0]);
    if (url.empty()) return fail(vm.runtime_error("redirect() requires a non-empty URL parameter", pc));
    WebResponseControl& c = **control;
    c.redirect_url = std::move(url);
    // A redirect and a file exclude each other, so the later of the two calls wins: this drops a
    // file set before, and send_file() drops the URL in the same way.
    c.send_file.reset();
    if (!c.status_set) {
        c.status_code = 302;
        c.status_set = true;
    }
    return Value::boolean(true);
}

// This only records the path for the response and reads no file. The capability is tested before
// the argument is looked at, so a script without it gets that error even when its argument is bad.
CallResult builtin_send_file(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    auto control = response_control(vm, "send_file", pc);
    if (!control) return fail(std::move(control).error());
    if (auto allowed = vm.require_capability(Capability::Fs, pc); !allowed) return fail(std::move(allowed).error());
    if (auto taken = vm.take_path_argument(args, "send_file()", pc); !taken) return fail(std::move(taken).error());
    WebResponseControl& c = **control;
    // The path is copied because args belongs to this call, while the control outlives it.
    c.send_file = std::string(args[0].text());
    c.redirect_url.reset();
    return Value::boolean(true);
}

}  // namespace

// Registration does not look for a web request. Each built-in makes that test through
// response_control when it is called.
void register_web_response(Registry& r) {
    r.add_global("header", builtin_header);
    r.add_global("status_code", builtin_status_code);
    r.add_global("redirect", builtin_redirect);
    r.add_global("send_file", builtin_send_file);
}

}  // namespace qv
