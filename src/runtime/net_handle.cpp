/*
 * Wraps an address text and a numeric id as a service value and gets the object back from it.
 */
#include "runtime/net_handle.h"

namespace qv {

bool NetHandleObject::equals(const ServicePayload& other) const {
    // Unchecked cast: other must be a NetHandleObject too.
    const auto& o = static_cast<const NetHandleObject&>(other);
    return id == o.id && address->view() == o.address->view();
}

Value net_handle_value(ValueKind kind, Text address, std::uint64_t id) {
    return Value::service(kind, make_ref<NetHandleObject>(std::move(address), id));
}

const NetHandleObject& net_handle_of(const Value& v) { return static_cast<const NetHandleObject&>(*v.as_service()); }

}  // namespace qv
