/*
 * Turns a value's kind into its diagnostic name or its script-visible one, and hands out the
 * stamps of ClassMethods. Both names come from tables indexed by the kind's number, so their
 * entries must follow the order of ValueKind. Two kinds bypass the script-visible table because
 * their name depends on the value itself.
 */
#include "lang/value.h"

#include <array>
#include <atomic>

namespace qv {

namespace {

// A new kind needs an entry here and in kTypeNames, at its enumerator's position, and a larger
// kValueKindCount. A missing entry still compiles: later names shift down and the last one is
// empty.
constexpr std::array<std::string_view, kValueKindCount> kKindNames = {
    "Null",      "Empty",     "Int",       "Float",           "Bool",          "String",
    "Bytes",     "Array",     "Object",    "Instance",        "LocalFunction", "Function",
    "Closure",   "NativeFunction", "ExtensionFunction", "ExtensionObject", "Ffi", "Class",
    "Regex",     "Date",      "Base64",    "Fs",              "Html",          "Crypto",
    "Url",       "Path",      "QV",        "Math",            "Md5",           "Modbus",
    "Mysql",     "MysqlTransaction", "Net", "WebServer",      "TcpServer",     "TcpClient",
    "UdpSocket", "WsServer",  "WsSocket",  "Process",         "Reqwest",       "Device",
    "Task",      "Timer",     "Iterator",  "BoundMethod",
};

// Script-visible names; Ffi and ExtensionObject are decided per value.
constexpr std::array<std::string_view, kValueKindCount> kTypeNames = {
    "Null",      "Empty",     "Int",       "Float",           "Bool",          "String",
    "Bytes",     "Array",     "Object",    "Object",          "Fn",            "Fn",
    "Fn",        "Fn",        "Fn",        "",                "",              "Class",
    "Regex",     "Date",      "Base64",    "Fs",              "Html",          "Crypto",
    "Url",       "Path",      "QV",        "Math",            "Md5",           "Modbus",
    "Mysql",     "MysqlTransaction", "Net", "WebServer",      "TcpServer",     "TcpClient",
    "UdpSocket", "WsServer",  "WsSocket",  "Process",         "Reqwest",       "Device",
    "Task",      "Timer",     "Iterator",  "Fn",
};

}  // namespace

std::uint64_t ClassMethods::next_stamp() noexcept {
    // One counter serves all threads, and the atomic add keeps stamps distinct. Relaxed order is
    // enough because no other data is published through it. Counting starts at 1, so 0 is not
    // handed out short of wrapping round.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::string_view value_kind_name(ValueKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string_view value_type_name(const Value& v) {
    switch (v.kind()) {
        case ValueKind::ExtensionObject:
            // This view borrows the text behind type_name and must not outlive it, while the other
            // names returned are literals.
            return v.as_extension_object().type_name->view();
        case ValueKind::Ffi:
            switch (v.ffi_kind()) {
                case FfiKind::Module: return "Ffi";
                case FfiKind::Library: return "FfiLibrary";
                case FfiKind::Pointer: return "FfiPointer";
                case FfiKind::Buffer: return "FfiBuffer";
            }
            // Reached only when the sub-kind byte matches none of the four enumerators.
            return "Ffi";
        default:
            return kTypeNames[static_cast<std::size_t>(v.kind())];
    }
}

}  // namespace qv
