// Payload records of the module and handle kinds. The services behind them
// (native calls, digests, databases, processes, HTTP, serial ports, tasks,
// timers) belong to their own modules, which derive from or fill in these
// records. Included by value.h; include that instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "lang/value.h"

namespace qv {

// --- native calls (Ffi sub-kinds 1 to 3) ---------------------------------
// The native-call module derives its library and buffer records from these
// and keeps the loaded module, function cache and memory there; member
// lookup reads only what is declared here.
struct FfiLibraryHandle : HeapObject {
    bool closed = false;
    // Declared export symbol names; without a schema any valid name may be called.
    std::optional<std::unordered_set<std::string>> schema;
};

struct FfiBufferHandle : HeapObject {
    bool closed = false;
};

// A native address owned by a library or buffer, which it keeps alive.
struct FfiPointerHandle final : HeapObject {
    FfiPointerHandle() = default;
    FfiPointerHandle(FfiKind kind, Ref<HeapObject> o, std::uint64_t addr)
        : owner_kind(kind), owner(std::move(o)), address(addr) {}
    FfiKind owner_kind = FfiKind::Library;
    Ref<HeapObject> owner;
    std::uint64_t address = 0;
};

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

// --- network handles (WebServer .. WsSocket) --------------------------------
struct NetHandleObject final : HeapObject {
    NetHandleObject() = default;
    NetHandleObject(Text addr, std::uint64_t id_) : address(std::move(addr)), id(id_) {}
    Text address;
    std::uint64_t id = 0;
};

// --- service payloads (Mysql, MysqlTransaction, Process, Reqwest, Device) ---
// The owning module defines the fields: Mysql the connection text and
// statement-builder state; MysqlTransaction its shared transaction (atomic,
// locked) with statement text and parameters; Process the settings and the
// shared child and pipes; Reqwest the request-builder settings; Device the
// shared open port. clone() copies by the kind's copy rule (field by field,
// shared parts shared); equals() is the kind's structural equality.
struct ServicePayload : HeapObject {
    virtual Ref<ServicePayload> clone() const = 0;
    virtual bool equals(const ServicePayload& other) const = 0;
};

inline ServicePayload* Value::as_service() const noexcept {
    return heap_ ? static_cast<ServicePayload*>(p_) : nullptr;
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
