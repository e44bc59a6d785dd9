// Stand-ins for the modules not built yet. Each routes the calls that reach
// its module to a clear error naming the module and the method, instead of
// answering Empty; a module that registers itself replaces its stand-in, and
// its lines here go away with it.
#include <array>

#include "vm/methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

constexpr std::array<std::string_view, 3> kFfiModuleNames = {"load", "close", "buffer"};
constexpr std::array<std::string_view, 6> kFfiBufferNames = {"len", "ptr", "write", "to_bytes", "to_string",
                                                             "to_wstring"};
constexpr std::array<std::string_view, 4> kTaskNames = {"await", "done", "result", "on_done"};
constexpr std::array<std::string_view, 1> kTimerNames = {"cancel"};
constexpr std::array<std::string_view, 1> kCloseOnly = {"close"};
constexpr std::array<std::string_view, 5> kTcpClientNames = {"write", "send", "read", "read_bytes", "close"};
constexpr std::array<std::string_view, 2> kUdpNames = {"send", "close"};
constexpr std::array<std::string_view, 6> kWsSocketNames = {"send", "write", "close", "on_message", "on_close",
                                                            "on_error"};

constexpr std::array<std::string_view, 15> kModuleConstructors = {
    "date", "base64", "bytes", "fs", "html", "crypto", "url", "path",
    "md5",  "modbus", "mysql", "net", "process", "reqwest", "device",
};

constexpr std::size_t kMaxSymbolBytes = 255;

std::optional<std::string> check_symbol_name(std::string_view name) {
    if (name.empty()) return "FFI exported symbol name cannot be empty";
    if (name.find('\0') != std::string_view::npos) return "FFI exported symbol name cannot contain NUL";
    if (name.size() > kMaxSymbolBytes)
        return "FFI exported symbol name `" + std::string(name) + "` exceeds " + std::to_string(kMaxSymbolBytes) +
               " UTF-8 bytes";
    return std::nullopt;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    for (std::string_view n : list)
        if (n == name) return true;
    return false;
}

// The members of the four Ffi sub-kinds: the module's three names, a
// library's symbols (any valid name its schema allows), a buffer's methods.
std::optional<Result<Value>> read_ffi_member(const Vm& vm, const Value& receiver, std::string_view name,
                                             bool through_this) {
    switch (receiver.ffi_kind()) {
        case FfiKind::Module: return std::nullopt;  // the method table
        case FfiKind::Pointer: return Value::empty();
        case FfiKind::Library: {
            if (vm.web_request) return fail("FFI resource property cannot be accessed in the context of a web request");
            if (auto error = check_symbol_name(name)) return fail(std::move(*error));
            const auto& library = receiver.payload<FfiLibraryHandle>();
            if (library.closed) return fail("FFI dynamic library has been closed");
            if (library.schema && !library.schema->contains(std::string(name)))
                return fail("Strict schema does not declare the export symbol `" + std::string(name) +
                            "`, the current mode will not fall back to declaration-free calling");
            return method_reference(receiver, name, through_this);
        }
        case FfiKind::Buffer: {
            if (vm.web_request) return fail("FFI resource property cannot be accessed in the context of a web request");
            if (receiver.payload<FfiBufferHandle>().closed) return fail("FFI Buffer has been closed");
            return listed(kFfiBufferNames, name) ? method_reference(receiver, name, through_this) : Value::empty();
        }
    }
    return Value::empty();
}

const char* network_type(ValueKind kind) {
    switch (kind) {
        case ValueKind::WebServer: return "web";
        case ValueKind::TcpServer:
        case ValueKind::TcpClient: return "tcp";
        case ValueKind::UdpSocket: return "udp";
        default: return "ws";
    }
}

std::optional<Result<Value>> read_network_member(const Vm&, const Value& receiver, std::string_view name, bool) {
    if (name == "addr") return Value::string(receiver.as_net_handle().address);
    if (name == "type") return Value::string(network_type(receiver.kind()));
    return std::nullopt;
}

template <std::size_t N>
KindEntry& unbuilt(Registry& r, ValueKind kind, std::string_view module, const std::array<std::string_view, N>& names) {
    return r.add_unbuilt_kind(kind, module, names, false);
}

void unbuilt_every_name(Registry& r, ValueKind kind, std::string_view module,
                        std::optional<Capability> capability = std::nullopt) {
    r.add_unbuilt_kind(kind, module, {}, true).capability = capability;
}

}  // namespace

void register_unbuilt_modules(Registry& r) {
    static const std::array<std::string, kModuleConstructors.size()> constructor_texts = [] {
        std::array<std::string, kModuleConstructors.size()> t;
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = "the " + std::string(kModuleConstructors[i]) + " module is not built yet";
        return t;
    }();
    for (std::size_t i = 0; i < kModuleConstructors.size(); ++i)
        r.add_unbuilt_global(kModuleConstructors[i], constructor_texts[i]);
    for (std::string_view name : {"task", "task_all", "task_race", "set_timeout", "set_interval"})
        r.add_unbuilt_global(name, "background tasks and timers are not built yet");
    for (std::string_view name : {"include", "include_once"}) r.add_unbuilt_global(name, "includes are not built yet");
    for (std::string_view name : {"header", "status_code", "redirect", "send_file"})
        r.add_unbuilt_global(name, "the web response built-ins are not built yet");

    r.add_unbuilt_kind(ValueKind::Ffi, "ffi", kFfiModuleNames, false).read_member = read_ffi_member;
    unbuilt(r, ValueKind::Task, "task", kTaskNames);
    unbuilt(r, ValueKind::Timer, "timer", kTimerNames);
    for (ValueKind k : {ValueKind::WebServer, ValueKind::TcpServer, ValueKind::WsServer})
        unbuilt(r, k, "net", kCloseOnly).read_member = read_network_member;
    unbuilt(r, ValueKind::TcpClient, "net", kTcpClientNames).read_member = read_network_member;
    unbuilt(r, ValueKind::UdpSocket, "net", kUdpNames).read_member = read_network_member;
    unbuilt(r, ValueKind::WsSocket, "net", kWsSocketNames).read_member = read_network_member;

    unbuilt_every_name(r, ValueKind::Date, "date");
    unbuilt_every_name(r, ValueKind::Fs, "fs", Capability::Fs);
    unbuilt_every_name(r, ValueKind::Html, "html");
    unbuilt_every_name(r, ValueKind::Crypto, "crypto");
    unbuilt_every_name(r, ValueKind::Url, "url");
    unbuilt_every_name(r, ValueKind::Path, "path");
    unbuilt_every_name(r, ValueKind::Md5, "md5");
    unbuilt_every_name(r, ValueKind::Modbus, "modbus");
    unbuilt_every_name(r, ValueKind::Mysql, "mysql", Capability::Mysql);
    unbuilt_every_name(r, ValueKind::MysqlTransaction, "mysql", Capability::Mysql);
    unbuilt_every_name(r, ValueKind::Net, "net", Capability::Net);
    unbuilt_every_name(r, ValueKind::Process, "process", Capability::Process);
    unbuilt_every_name(r, ValueKind::Reqwest, "reqwest", Capability::Http);
    unbuilt_every_name(r, ValueKind::Device, "device", Capability::Device);
}

}  // namespace qv
