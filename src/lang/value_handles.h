// Payload bases of the module and handle kinds. The records themselves
// belong to their modules, which derive from these. Included by value.h;
// include that instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lang/value.h"

namespace qv {

// --- digests ---------------------------------------------------------------
// An incremental MD5 state. The digest module implements it; a Value shares
// the state until a method changes it (`Value::unshare<Md5Object>()`), so a
// copy goes on independently.
struct Md5Object : HeapObject {
    virtual Ref<Md5Object> clone() const = 0;
    // Lowercase hexadecimal digest of the data written so far (what the
    // value's `ok` method answers).
    virtual std::string hex_digest() const = 0;
};

// --- module payloads ---------------------------------------------------------
// The payload base of the kinds whose records belong to their module:
// Mysql (the connection text and statement-builder state), MysqlTransaction
// (its shared transaction with statement text and parameters), Process (the
// settings and the shared child and pipes), Reqwest (the request-builder
// settings), Device (the shared open port), the network handles (address and
// id) and the Ffi library, buffer and pointer handles. clone() copies by the
// kind's copy rule (field by field, shared parts shared); equals() is the
// kind's structural equality. A payload whose fields hold values passes
// `holds_values` and reports them as a tracked record does (held_parts,
// drop_held), so that the cycle collector frees cycles through it; the
// others are never tracked.
struct ServicePayload : TrackedHeapObject {
    explicit ServicePayload(bool holds_values = false) noexcept : TrackedHeapObject(holds_values) {}
    virtual Ref<ServicePayload> clone() const = 0;
    virtual bool equals(const ServicePayload& other) const = 0;
    void held_parts(HeldParts&) const override {}
    void drop_held() noexcept override {}
};

inline ServicePayload* Value::as_service() const noexcept {
    return heap_ ? static_cast<ServicePayload*>(p_) : nullptr;
}

// The kinds whose payload is a TrackedHeapObject, tracked or not.
inline constexpr std::uint64_t kKindsWithTrackedPayload = [] {
    std::uint64_t bits = 0;
    for (ValueKind k : {ValueKind::Array, ValueKind::Object, ValueKind::Instance, ValueKind::Class, ValueKind::Closure,
                        ValueKind::Iterator, ValueKind::BoundMethod, ValueKind::Mysql, ValueKind::MysqlTransaction,
                        ValueKind::WebServer, ValueKind::TcpServer, ValueKind::TcpClient, ValueKind::UdpSocket,
                        ValueKind::WsServer, ValueKind::WsSocket, ValueKind::Process, ValueKind::Reqwest,
                        ValueKind::Device})
        bits |= std::uint64_t{1} << static_cast<unsigned>(k);
    return bits;
}();
static_assert(kValueKindCount <= 64);

inline void HeldParts::value(const Value& v) {
    if (v.has_heap() && (kKindsWithTrackedPayload >> static_cast<unsigned>(v.kind()) & 1))
        part(static_cast<const TrackedHeapObject*>(v.heap()));
}

// --- tasks and timers --------------------------------------------------------
// The shared state of a background task (defined by the task executor).
struct TaskHandle;

struct TaskObject final : HeapObject {
    TaskObject() = default;
    explicit TaskObject(std::shared_ptr<TaskHandle> h) : handle(std::move(h)) {}
    std::shared_ptr<TaskHandle> handle;
};

// A timer's state, shared with the timer thread (written under its lock).
struct TimerShared {
    static constexpr std::uint8_t kActive = 0, kCancelled = 1, kDone = 2;
    std::atomic<std::uint8_t> state{kActive};
};

struct TimerObject final : HeapObject {
    TimerObject() = default;
    TimerObject(std::shared_ptr<TimerShared> s, std::uint64_t n) : shared(std::move(s)), number(n) {}
    std::shared_ptr<TimerShared> shared;
    std::uint64_t number = 0;
};

}  // namespace qv
