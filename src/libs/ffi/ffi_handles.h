// The payloads of the Ffi library, buffer and pointer values. Libraries and
// buffers are shared handles, equal only to themselves; a pointer is an
// address owned by a library or buffer, which it keeps alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lang/value.h"
#include "libs/ffi/ffi_types.h"

namespace qv {

// A call interface made ready for one export (defined with the call code,
// which alone sees the native-call library's types).
struct PreparedFunction;

inline constexpr std::size_t kFfiMaxPreparedFunctions = 256;

struct FfiLibraryHandle : ServicePayload {
    FfiLibraryHandle() = default;
    FfiLibraryHandle(const FfiLibraryHandle&) = delete;
    FfiLibraryHandle& operator=(const FfiLibraryHandle&) = delete;
    // Unloads a library still open and gives back its slot.
    ~FfiLibraryHandle() override;

    void* module = nullptr;  // present while open
    bool closed = false;
    FfiNameMap<std::shared_ptr<PreparedFunction>> functions;
    // Present when the library was loaded with a schema (even an empty one):
    // then only declared exports may be called.
    std::optional<FfiSchema> schema;

    Ref<ServicePayload> clone() const override { return Ref<ServicePayload>(const_cast<FfiLibraryHandle*>(this)); }
    bool equals(const ServicePayload& other) const override { return this == &other; }
};

struct FfiBufferHandle : ServicePayload {
    FfiBufferHandle() = default;
    FfiBufferHandle(const FfiBufferHandle&) = delete;
    FfiBufferHandle& operator=(const FfiBufferHandle&) = delete;
    // Frees the memory of a buffer still open and gives back its accounting.
    ~FfiBufferHandle() override;

    bool closed = false;
    bool accounted = false;             // counts against the process-wide limits
    std::uint64_t accounted_bytes = 0;  // the size rounded up to 16
    std::uint8_t* memory = nullptr;     // 16-byte aligned, zero-filled; none once closed
    std::uint64_t length = 0;           // the size asked for: every method's bound

    // Frees the memory and the accounting; false when already closed.
    bool close() noexcept;

    Ref<ServicePayload> clone() const override { return Ref<ServicePayload>(const_cast<FfiBufferHandle*>(this)); }
    bool equals(const ServicePayload& other) const override { return this == &other; }
};

struct FfiPointerHandle final : ServicePayload {
    FfiPointerHandle() = default;
    FfiPointerHandle(FfiKind kind, Ref<HeapObject> o, std::uint64_t addr)
        : owner_kind(kind), owner(std::move(o)), address(addr) {}
    FfiKind owner_kind = FfiKind::Library;
    Ref<HeapObject> owner;
    std::uint64_t address = 0;

    // Whether the owner (a library or buffer) is still open.
    bool valid() const noexcept {
        if (!owner) return false;
        if (owner_kind == FfiKind::Buffer) return !static_cast<const FfiBufferHandle*>(owner.get())->closed;
        return !static_cast<const FfiLibraryHandle*>(owner.get())->closed;
    }

    Ref<ServicePayload> clone() const override { return make_ref<FfiPointerHandle>(owner_kind, owner, address); }
    bool equals(const ServicePayload& other) const override {
        const auto& o = static_cast<const FfiPointerHandle&>(other);
        return address == o.address && owner_kind == o.owner_kind && owner == o.owner;
    }
};

}  // namespace qv
