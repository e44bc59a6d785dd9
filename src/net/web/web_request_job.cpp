/*
 * Answers one request by running its site's entry script and gathering what the script leaves
 * behind. The request record is turned into the global `web`, with uploads moved to their target
 * paths first, and the script runs in a Vm made for this call alone. Body, cookies, session and
 * the file to send are read back while that Vm still lives. A failed upload, extension install,
 * compile or run ends the job with a WebJobFailure instead of a result. Cycle collection comes
 * last, once the Vm is gone.
 */
#include "net/web/web_request_job.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "lang/cycle_collector.h"
#include "lang/errors.h"
#include "lang/value.h"
#include "lang/value_text.h"
#include "libs/url/url_parser.h"
#include "net/web/web_json.h"
#include "platform/os_error.h"
#include "vm/compile_cache.h"
#include "vm/vm.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

Value string_object(const WebTextPairs& pairs) {
    Value object = Value::new_object();
    ObjectMap& map = object.as_object().map;
    for (const auto& [name, value] : pairs) map.set(std::string_view(name), Value::string(value));
    return object;
}

Value post_object(const WebFormFields& fields) {
    Value object = Value::new_object();
    ObjectMap& map = object.as_object().map;
    for (const auto& [name, values] : fields) {
        // One value becomes a plain string and several become an array in order: `a=1` gives "1",
        // while `a=1&a=2` gives ["1", "2"].
        if (values.size() == 1) {
            map.set(std::string_view(name), Value::string(values.front()));
            continue;
        }
        Value list = Value::new_array();
        for (const std::string& value : values) list.as_array().items.push_back(Value::string(value));
        map.set(std::string_view(name), std::move(list));
    }
    return object;
}

Value server_object(const WebRequestData& data) {
    Value object = Value::new_object();
    ObjectMap& map = object.as_object().map;
    map.set("method", Value::string(data.method_text));
    map.set("version", Value::string(data.version));
    map.set("scheme", Value::string(data.scheme));
    map.set("headers", string_object(data.headers));
    map.set("local_addr", Value::string(data.local_addr));
    map.set("remote_addr", Value::string(data.remote_addr));
    // Without a remote address both `ip` and `port` are null, so the script finds the keys either
    // way.
    map.set("ip", data.ip ? Value::string(*data.ip) : Value::null());
    map.set("port", data.port ? Value::integer(*data.port) : Value::null());
    return object;
}

Value file_object(const WebUploadFile& file) {
    // The path as text for the script only; save_upload works from the raw bytes of target_path.
    std::string path;
    append_utf8_lossy(path, file.target_path);
    Value object = Value::new_object();
    ObjectMap& map = object.as_object().map;
    map.set("filename", Value::string(file.filename));
    // Script integers are signed, so a size above INT64_MAX is capped there and cannot turn
    // negative in the cast.
    map.set("size", Value::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(file.size, INT64_MAX))));
    map.set("type", Value::string(file.content_type));
    map.set("path", Value::string(path));
    map.set("name", Value::string(file.name));
    map.set("file", Value::text_value(ValueKind::Fs, path));
    return object;
}

// Moves the received file to where the script finds it: a rename when both
// lie on one file system, else a copy (the received file goes with the
// request either way).
Result<void> save_upload(const WebUploadFile& file) {
    // Any rename failure falls through to the copy, not just one between file systems, so the
    // error reported is the copy's.
    if (std::rename(file.temp_path.c_str(), file.target_path.c_str()) == 0) return {};
    std::error_code ec;
    fs::copy_file(file.temp_path, file.target_path, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("Failed to save uploaded file to `" + file.target_path + "`: " + ec.message());
    return {};
}

// The uploads saved, and `web.files`.
Result<Value> files_object(const std::vector<WebUploadFile>& files) {
    Value object = Value::new_object();
    if (files.empty()) return object;
    // The target paths all lie in the site's upload folder, so the first one's parent serves for
    // the whole list.
    const fs::path folder = fs::path(files.front().target_path).parent_path();
    std::error_code ec;
    // A folder that already exists is no error here. With an empty parent path nothing is created
    // and `ec` stays clear.
    if (!folder.empty()) fs::create_directories(folder, ec);
    if (ec)
        return fail("Failed to create upload temporary directory `" + folder.string() + "`: " + ec.message());
    ObjectMap& map = object.as_object().map;
    for (const WebUploadFile& file : files) {
        if (auto saved = save_upload(file); !saved) return fail(std::move(saved).error());
        // Each field name gets an array even for a single file, unlike post_object. The pointer is
        // looked up anew for every file and used at once, so it is not held across a later `set`.
        Value* list = map.find(file.name);
        if (!list) {
            map.set(std::string_view(file.name), Value::new_array());
            list = map.find(file.name);
        }
        list->as_array().items.push_back(file_object(file));
    }
    return object;
}

// No session, or text that does not decode, gives an empty object, so `web.session` is there for
// the script. Decoded JSON of another kind is passed on as it is.
Value session_value(const std::optional<std::string>& json) {
    if (json) {
        if (std::optional<Value> value = web_json_to_value(*json)) return std::move(*value);
    }
    return Value::new_object();
}

Result<Value> web_object(const WebRequestData& data) {
    // Uploads are saved before anything else is built, so a failed save ends the job before a Vm
    // exists.
    auto files = files_object(data.files);
    if (!files) return fail(std::move(files).error());
    Value get = Value::new_object();
    // Repeated names are not gathered into an array as in post_object: `a=1&a=2` simply calls
    // `set` twice for `a`.
    for (auto& [name, value] : form_urlencoded_parse(data.query))
        get.as_object().map.set(std::string_view(name), Value::string(value));

    Value web = Value::new_object();
    ObjectMap& map = web.as_object().map;
    map.set("url", Value::string(data.url));
    map.set("get", std::move(get));
    map.set("post", post_object(data.fields));
    map.set("method", Value::string(data.method));
    map.set("server", server_object(data));
    map.set("files", std::move(files).value());
    map.set("cookie", string_object(data.cookies));
    map.set("session", session_value(data.session_json));
    for (std::string_view name : {"header", "status_code", "redirect", "send_file"})
        map.set(name, Value::native_function(name));
    return web;
}

// The JSON text of `web.session`; empty when it has none (nested too deep,
// or holding itself).
std::string session_json_of(const Vm& vm) {
    std::optional<Value> session = web_global_member(vm, "session");
    if (!session) return "null";
    // A value with no JSON form makes the conversion throw. Caught here, it costs only the session
    // text, and the response the script has already produced is still sent back.
    try {
        return web_value_to_json(*session);
    } catch (const std::exception&) {
        return {};
    }
}

// Nullopt means `web.cookie` is missing or no longer an object; an object the script emptied gives
// an empty list instead, so the caller can tell the two apart.
std::optional<WebTextPairs> cookies_of(const Vm& vm) {
    std::optional<Value> cookie = web_global_member(vm, "cookie");
    if (!cookie || !cookie->is_object()) return std::nullopt;
    WebTextPairs pairs;
    const ObjectMap& map = cookie->as_object().map;
    pairs.reserve(map.size());
    for (std::size_t i = 0; i < map.size(); ++i)
        pairs.emplace_back(std::string(map.key_at(i)->view()), value_to_string(map.value_at(i)));
    return pairs;
}

// For errors met before the script has run, when there is no output to show.
WebJobFailure failure(std::string report) { return WebJobFailure{std::string(), std::move(report)}; }

// The request's own Vm runs the script and ends with this call.
WebJobReply run_in_request_vm(const SiteState& site, const WebRequestData& data) {
    auto web = web_object(data);
    if (!web) return failure(std::move(web).error());
    // Shared between the Vm and this function, which reads it again after the run.
    auto control = std::make_shared<WebResponseControl>();

    Vm vm = Vm::with_root_str(site.root);
    vm.web_request = control;
    if (site.extensions) {
        if (auto installed = vm.install_extensions(site.extensions); !installed)
            return failure(std::move(installed).error());
    }
    // Set after the extensions are installed, so a global of the same name from one of them would
    // be replaced.
    vm.globals.insert_or_assign("web", std::move(web).value());

    auto chunk = compile_file_cached(site.entry, false);
    if (!chunk) return failure(std::move(chunk).error());
    auto ran = vm.call_function_capture(std::move(chunk).value());
    // What the script printed before the error is kept, so that it can be shown ahead of the
    // report.
    if (!ran) return WebJobFailure{std::move(vm.output), format_vm_error(ran.error())};

    WebJobResult result;
    auto& [output, returned] = ran.value();
    // Printed output wins over the returned value: a script that prints "hi" and returns "x"
    // answers "hi", and one that only returns "x" answers "x".
    result.body = output.empty() ? value_to_string(returned) : std::move(output);
    result.control = *control;
    result.cookies = cookies_of(vm);
    result.session_json = session_json_of(vm);
    // Opened only after the run has succeeded, from the choice that stands at its end.
    if (result.control.send_file) result.sent_file = web_sent_file_open(*result.control.send_file);
    return result;
}

}  // namespace

// Output "a" with report "b" gives "a", a line end, then "b"; with no output the report stands
// alone, without an empty line before it.
std::string WebJobFailure::text() const {
    std::string text = output;
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    return text + report;
}

WebJobReply web_request_run(const SiteState& site, const WebRequestData& data) {
    // The Vm is a local of the called function, so it is destroyed by the time this returns.
    // Collecting while it lived would find its globals still holding their objects.
    WebJobReply reply = run_in_request_vm(site, data);
    // The cycles the script left behind go with its Vm, on its thread; the
    // reply holds only text.
    collect_cycles();
    return reply;
}

}  // namespace qv
