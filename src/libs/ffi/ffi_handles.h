// The payloads of the Ffi library, buffer and pointer values. Libraries and
// buffers are shared handles, equal only to themselves; a pointer is an
// address owned by a library or buffer, which it keeps alive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "lang/value.h"

namespace qv {

struct FfiLibraryHandle : ServicePayload {
    bool closed = false;
    // Declared export symbol names; without a schema any valid name may be called.
    std::optional<std::unordered_set<std::string>> schema;

    Ref<ServicePayload> clone() const override { return Ref<ServicePayload>(const_cast<FfiLibraryHandle*>(this)); }
    bool equals(const ServicePayload& other) const override { return this == &other; }
};

struct FfiBufferHandle : ServicePayload {
    bool closed = false;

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

    Ref<ServicePayload> clone() const override { return make_ref<FfiPointerHandle>(owner_kind, owner, address); }
    bool equals(const ServicePayload& other) const override {
        const auto& o = static_cast<const FfiPointerHandle&>(other);
        return address == o.address && owner_kind == o.owner_kind && owner == o.owner;
    }
};

}  // namespace qv
